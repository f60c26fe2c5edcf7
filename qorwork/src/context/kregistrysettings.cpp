/*
 * Translates between QVariants and typed registry values, and reads and writes them under one key
 * of the current user. Encode picks the registry type from the variant's type, falling back to a
 * text form in which "@" marks special content; Decode reverses this from the stored type alone. A
 * type that the registry does not record is therefore lost: a bool comes back as the text "true"
 * or "false".
 */
#include "qorwork/src/context/kregistrysettings.h"

#include <QStringList>

namespace {

// The size is passed explicitly so that a NUL inside the text does not cut it short.
std::u16string toU16(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}

QString fromU16(const std::u16string& text) {
    return QString::fromUtf16(text.data(), int(text.size()));
}

QString variantToText(const QVariant& value) {
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QByteArray:
        {
        QByteArray bytes = value.toByteArray();
        // Latin-1 maps each byte to the character of the same number, so any byte value survives
        // the trip through text.
        return QStringLiteral("@ByteArray(") + QString::fromLatin1(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    default: {
        QString text = value.toString();
        // Doubling the "@" keeps ordinary text from being read as a marker: "@home" is stored as
        // "@@home", and textToVariant takes one "@" off again.
        return text.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + text : text;
    }
    }
}

QVariant textToVariant(const QString& text) {
    if (!text.startsWith(QLatin1Char('@'))) return text;
    if (text.startsWith(QLatin1String("@@"))) return text.mid(1);
    if (text.startsWith(QLatin1String("@ByteArray(")) && text.endsWith(QLatin1Char(')'))) {
        // The prefix has 11 characters and the closing bracket is one more: "@ByteArray(ab)" has
        // 14, so mid(11, 2) gives "ab".
        return text.mid(11, text.size() - 12).toLatin1();
    }
    if (text == QLatin1String("@Invalid()")) return QVariant();
    return text;
}

// An empty string marks the end of a REG_MULTI_SZ, so a list that is empty or has an empty item
// cannot take that form. `texts` may be partly filled when the answer is false.
bool isMultiString(const QVariant& value, QStringList* texts) {
    if (value.userType() != QMetaType::QStringList && value.userType() != QMetaType::QVariantList) return false;
    for (const QVariant& item : value.toList()) {
        if (item.userType() != QMetaType::QString || item.toString().isEmpty()) return false;
        texts->append(item.toString());
    }
    return !texts->isEmpty();
}

}  // namespace

KRegistrySettings::KRegistrySettings(const QString& keyPath) : key_(toU16(keyPath)) {}

qor::reg::Value KRegistrySettings::Encode(const QVariant& value) {
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        // A negative int keeps its bit pattern: -1 is stored as 0xFFFFFFFF and Decode turns it
        // back into -1. A uint above 2147483647 also comes back as a negative int.
        return qor::reg::makeDwordValue(value.toUInt());
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return qor::reg::makeQwordValue(value.toULongLong());
    default:
        break;
    }
    QStringList texts;
    qor::reg::Value multi;
    if (isMultiString(value, &texts)) {
        std::vector<std::u16string> list;
        for (const QString& t : texts) list.push_back(toU16(t));
        if (qor::reg::makeMultiStringValue(list, &multi) == qor::reg::kErrorSuccess) return multi;
    }
    QString text = variantToText(value);
    if (!text.contains(QChar(0))) return qor::reg::makeStringValue(toU16(text));
    qor::reg::Value binary;
    binary.type = qor::reg::ValueType::Binary;
    // Writes each UTF-16 unit low byte first, so "A" becomes 41 00. Decode's Binary case relies on
    // this order.
    for (QChar c : text) {
        binary.data.push_back(uint8_t(c.unicode() & 0xFF));
        binary.data.push_back(uint8_t(c.unicode() >> 8));
    }
    return binary;
}

QVariant KRegistrySettings::Decode(const qor::reg::Value& value) {
    using qor::reg::ValueType;
    switch (value.type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
        return textToVariant(fromU16(qor::reg::stringFromBytes(value.data)));
    case ValueType::MultiSz: {
        QStringList list;
        for (const auto& t : qor::reg::multiStringFromBytes(value.data)) list << fromU16(t);
        return list;
    }
    case ValueType::Dword:
        // Data of the wrong length gives an invalid QVariant, which value() returns in place of
        // the caller's default.
        if (value.data.size() != 4) return QVariant();
        return int(uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 | uint32_t(value.data[2]) << 16 |
                   uint32_t(value.data[3]) << 24);
    case ValueType::Qword: {
        if (value.data.size() != 8) return QVariant();
        quint64 n = 0;
        // Goes from the highest byte down because the data is little-endian: 02 01 followed by six
        // zero bytes gives 258.
        for (int i = 7; i >= 0; --i) n = n << 8 | value.data[size_t(i)];
        return qlonglong(n);
    }
    case ValueType::Binary: {
        QString text;
        // Stops before an odd last byte, which cannot form a whole unit.
        for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
            text.append(QChar(ushort(value.data[i] | value.data[i + 1] << 8)));
        }
        return textToVariant(text);
    }
    default:
        return QVariant();
    }
}

QVariant KRegistrySettings::value(const QString& name, const QVariant& defaultValue) const {
    qor::reg::Value stored;
    if (qor::reg::getValue(qor::reg::Hive::CurrentUser, key_, toU16(name), &stored) != qor::reg::kErrorSuccess) {
        return defaultValue;
    }
    return Decode(stored);
}

bool KRegistrySettings::contains(const QString& name) const {
    qor::reg::Value stored;
    return qor::reg::getValue(qor::reg::Hive::CurrentUser, key_, toU16(name), &stored) == qor::reg::kErrorSuccess;
}

bool KRegistrySettings::setValue(const QString& name, const QVariant& value) {
    return qor::reg::setValue(qor::reg::Hive::CurrentUser, key_, toU16(name), Encode(value)) ==
           qor::reg::kErrorSuccess;
}

bool KRegistrySettings::remove(const QString& name) {
    int rc = qor::reg::deleteValue(qor::reg::Hive::CurrentUser, key_, toU16(name));
    // A value that was not there counts as removed.
    return rc == qor::reg::kErrorSuccess || rc == qor::reg::kErrorFileNotFound;
}
