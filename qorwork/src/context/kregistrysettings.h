#pragma once
// KRegistrySettings: the values of one key of the per-user registry store, read and
// written as QVariants in the layout QSettings gives them in the Windows registry, so
// that every program of the suite reads the client's settings as the client wrote them:
//   int, uint                    REG_DWORD
//   qlonglong, qulonglong        REG_QWORD
//   a list of non-empty texts    REG_MULTI_SZ
//   anything else                its QSettings text form ("true"/"false" for a bool,
//                                "@ByteArray(...)" for bytes, a leading "@" doubled) as
//                                REG_SZ, or as REG_BINARY of its UTF-16 units when the
//                                text holds a NUL.
// Thread-safe as the store is; nothing is cached.

#include <QString>
#include <QVariant>

#include "platform/registry/registry.h"

class KRegistrySettings {
public:
    // The key below HKEY_CURRENT_USER, e.g. "Software\\Marbrook\\QorWork".
    explicit KRegistrySettings(const QString& keyPath);

    // The stored value, or `defaultValue` when it is missing or the store cannot be read.
    QVariant value(const QString& name, const QVariant& defaultValue = QVariant()) const;
    bool contains(const QString& name) const;
    // False when the store refused the write.
    bool setValue(const QString& name, const QVariant& value);
    bool remove(const QString& name);

    static qor::reg::Value Encode(const QVariant& value);
    static QVariant Decode(const qor::reg::Value& value);

private:
    std::u16string key_;
};
