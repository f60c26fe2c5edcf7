/*
 * Turns plain files or base64 text into security documents through the SDS library, and reads the
 * GUID of existing ones. Both public conversions take the process-wide lock, let _Prepare check
 * the name and make a work folder, then go through _Convert to ConvertThroughSds. The server
 * address, session and template folder come from a KSDSHost. Convert leaves its folder behind on
 * success, for RemoveWorkFolder to delete later; Convert_Base64 removes its own in every outcome
 * once the folder exists.
 */
#include "qorwork/src/addons/sds/ksds.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/common/kapiresult.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "sds/include/sds/sds.h"

namespace {

// Serialises every conversion of the process: the library's process-wide state is used
// by one thread at a time.
QMutex& ConversionLock() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static QMutex lock;
    return lock;
}

// The pointer refers to the string's own buffer, so it holds only while `text` lives unchanged. A
// temporary passed inside a call lasts until that call returns.
const char16_t* Wide(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// At most 1023 units of a library text, as the fixed buffers of the conversion hold.
QString BufferText(const char16_t* text) {
    // A null text becomes an empty string, and a text of 2000 units comes back as its first 1023.
    // The result is a copy, so it outlives the library object that supplied the text.
    if (!text) return QString();
    return QString::fromUtf16(text).left(1023);
}

// The name gets appended to a work folder's path, so it must not lead elsewhere: "a.doc" passes,
// while "..", "x/a.doc" and an empty name are refused. An embedded zero is refused too, since it
// would end the path early in calls that read zero-terminated text.
bool IsOneComponent(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// A fresh folder of this process below <temp>/<kind>, or empty when it cannot be made.
QString NewWorkFolder(const QString& kind) {
    QTemporaryDir dir(KHelper::TempFolder(kind) + "/XXXXXX");
    if (!dir.isValid()) return QString();
    // The QTemporaryDir object dies on return and would take the folder with it. From here on the
    // caller has to remove the folder.
    dir.setAutoRemove(false);
    return dir.path();
}

bool WriteBase64ToFile(const QString& text, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "Open File Failed: " << path;
        return false;
    }
    const QByteArray bytes = QByteArray::fromBase64(text.toUtf8());
    // Empty text decodes to zero bytes, which leaves an empty file and counts as success.
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (!written) {
        qWarning() << "Write File Failed: " << path;
        return false;
    }
    qInfo() << "WriteBase64ToFile Success";
    return true;
}

// `out` stays as it was when the file cannot be opened.
bool ReadBase64FromFile(const QString& path, QString& out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Open File Failed: " << path;
        return false;
    }
    out = QString::fromLatin1(file.readAll().toBase64());
    file.close();
    qInfo() << "ReadBase64FromFile Success";
    return true;
}

// Looks values up in the application's context at each call instead of keeping them. Without a
// context both lookups answer empty, which the conversion turns into an error: a missing server
// address gives E_API_SERVER_CONFIG_ERROR, a missing session SD_E_InvalidParameter.
class KApplicationSDSHost : public KSDSHost {
public:
    QString ServerUrl() override {
        KAddonsHost* host = KAddonsHost::Instance();
        return host && host->Configs() ? host->Configs()->ServerConfig(KConfigs::SecurityDocHostKey)
                                             : QString();
    }
    QString SessionId() override {
        KAddonsHost* host = KAddonsHost::Instance();
        return host && host->Cookies() ? host->Cookies()->GetSid() : QString();
    }
    QString TemplateFolder() override { return QCoreApplication::applicationDirPath(); }
};

}  // namespace

// Only the host made here is recorded in ownHost_ and deleted by the destructor; one passed to the
// other constructor stays the caller's.
KSDS::KSDS() : host_(new KApplicationSDSHost) { ownHost_ = host_; }

KSDS::KSDS(KSDSHost* host) : host_(host) {}

KSDS::~KSDS() { delete ownHost_; }

// Runs from _Prepare while the conversion lock is held. A failure is only logged, and the
// conversion goes on.
void KSDS::_SetTemplateDirectory() {
    if (templateDirSet_) return;
    // Tried once: a failure is not retried by later conversions.
    templateDirSet_ = true;
    if (const int result = SDSetTemplateDiretory(Wide(host_->TemplateFolder()))) {
        qWarning() << "SDS template folder not set:" << result;
    }
}

// The library's conversion: an online connection bound to the session, the document
// created from the source and registered, then exported to the destination.
static int ConvertThroughSds(const QString& serverUrl, const QString& sessionId, const QString& source,
                      const QString& destination, QString& guid, QString& name) {
    if (serverUrl.isEmpty() || sessionId.isEmpty() || source.isEmpty() || destination.isEmpty()) {
        return SD_E_InvalidParameter;
    }
    // An unsupported suffix is turned away before any connection is made.
    if (SDDocTypeFromSuffix(Wide(source)) == -1) return SD_E_NotImplemented;
    ISDServerConnect* connection = nullptr;
    int result = SDCreateOnlineServerConnection(Wide(serverUrl), u"", nullptr, nullptr, 1000, &connection);
    if (result != SD_OK) return result;
    result = SDBindOnlinServerSession(connection, Wide(sessionId));
    if (result == SD_OK) {
        ISDSecurityDocument* document = nullptr;
        result = SDCreateDocumentOfFile(connection, Wide(source), nullptr, &document);
        if (result == SD_OK) {
            result = SDExportDocumentToFile(document, Wide(destination));
            if (result == SD_OK) {
                // Both texts are copied out while the document still exists, since it is deleted
                // just below.
                guid = BufferText(document->GetDocGuid());
                name = BufferText(document->GetFileName());
                connection->Close();
            }
        }
        // The document goes whether or not its export succeeded.
        delete document;
    }
    delete connection;
    return result;
}

// Callers hold the conversion lock. The name is checked before the folder is made, so a refused
// name leaves nothing on disk. After SD_OK the caller owns `folder` and must remove it or hand it
// on.
int KSDS::_Prepare(const QString& operation, const QString& fileName, const QString& kind, QString& folder) {
    qInfo().noquote() << "SDS Start" << operation;
    _SetTemplateDirectory();
    if (!IsOneComponent(fileName)) {
        qWarning() << "SDS" << operation << "not a file name:" << fileName;
        return SD_E_InvalidParameter;
    }
    folder = NewWorkFolder(kind);
    return folder.isEmpty() ? SD_E_IOError : SD_OK;
}

int KSDS::_Convert(const QString& serverUrl, const QString& source, const QString& destination, QString& fileName,
                   QString& docGuid) {
    const QString sessionId = host_->SessionId();
    qInfo() << "SDS_Convert Start";
    // Results are gathered in locals, so fileName and docGuid keep their old values when the
    // conversion fails.
    QString guid, name;
    const int result = ConvertThroughSds(serverUrl, sessionId, source, destination, guid, name);
    qInfo() << "SDS_Convert End: " << result;
    if (result == SD_OK) {
        fileName = name;
        docGuid = guid;
    }
    return result;
}

// `fileName` is both input and output: it names the destination first and is replaced by the
// document's own name on success. With "a.doc" the result lies at <sdstemp>/<random>/s_a.doc. On
// failure the folder is removed and none of the outputs change.
int KSDS::Convert(QString& fileName, const QString& filePath, QString& securedPath, QString& docGuid) {
    QMutexLocker lock(&ConversionLock());
    QString folder;
    int result = _Prepare(QStringLiteral("Convert"), fileName, QStringLiteral("sdstemp"), folder);
    if (result != SD_OK) return result;
    const QString destination = folder + "/s_" + fileName;
    // Lengths count UTF-16 units, and a path of exactly kMaxPath units is already too long. The
    // folder exists by now, so this early return has to remove it as well.
    if (filePath.size() >= kMaxPath || destination.size() >= kMaxPath) {
        QDir(folder).removeRecursively();
        return E_API_SDS_FileNameTooLong;
    }
    const QString serverUrl = host_->ServerUrl();
    result = serverUrl.isEmpty() ? int(E_API_SERVER_CONFIG_ERROR)
                                 : _Convert(serverUrl, filePath, destination, fileName, docGuid);
    // The secured file lives in the work folder, so success must keep the folder until the caller
    // has finished with the file.
    if (result == SD_OK) securedPath = destination;
    else QDir(folder).removeRecursively();
    qInfo() << "SDS End Convert: " << result;
    return result;
}

// Source and destination share one work folder, and the "s_" prefix keeps them apart: "a.doc" is
// converted into "s_a.doc". The secured bytes go back as base64, so no file has to survive the
// call.
int KSDS::Convert_Base64(QString& fileName, const QString& base64, QString& base64Secured, QString& docGuid) {
    QMutexLocker lock(&ConversionLock());
    QString folder;
    int result = _Prepare(QStringLiteral("Convert_Base64"), fileName, QStringLiteral("sds"), folder);
    if (result != SD_OK) return result;
    const QString source = folder + "/" + fileName;
    const QString destination = folder + "/s_" + fileName;
    // Preset for the case where either path is too long; otherwise a branch below replaces it.
    result = E_API_SDS_FileNameTooLong;
    if (source.size() < kMaxPath && destination.size() < kMaxPath) {
        const bool written = WriteBase64ToFile(base64, source);
        const QString serverUrl = host_->ServerUrl();
        // Tested ahead of `written`, so a missing server address is what gets reported when both
        // went wrong.
        if (serverUrl.isEmpty()) {
            result = E_API_SERVER_CONFIG_ERROR;
        } else if (!written) {
            result = E_API_SDS_WriteBase64ToFileFailed;
        } else {
            result = _Convert(serverUrl, source, destination, fileName, docGuid);
            // By this point _Convert has already replaced fileName and docGuid, so they hold new
            // values even if reading the result back fails.
            if (result == SD_OK && !ReadBase64FromFile(destination, base64Secured)) {
                result = E_API_SDS_ReadBase64FromFileFailed;
            }
        }
        qInfo() << "SDS End Convert_Base64: " << result;
    }
    QDir(folder).removeRecursively();
    return result;
}

// If opening fails, docGuid keeps its old value. If it succeeds without yielding a document,
// docGuid is emptied and the call still answers SD_OK.
int KSDS::ReadDocGuid(const QString& path, QString& docGuid) {
    ISDSecurityDocument* document = nullptr;
    const int result = SDOpenDocumentOfFile(Wide(path), &document);
    if (result != SD_OK) return result;
    docGuid.clear();
    if (!document) return SD_OK;
    docGuid = BufferText(document->GetDocGuid());
    SDCloseDocument(document);
    return SD_OK;
}

bool KSDS::RemoveWorkFolder(const QString& securedPath) {
    const QFileInfo file(securedPath);
    const QString folder = file.absolutePath();
    const QString root = KHelper::TempFolder(QStringLiteral("sdstemp"));
    // This deletes a whole folder, so the path must have the shape Convert produces:
    // <sdstemp>/<folder>/s_<name>. A file directly in sdstemp, or one two folders down, is
    // refused, as is a name without the prefix.
    if (QFileInfo(folder).absolutePath() != root || !file.fileName().startsWith("s_")) return false;
    return QDir(folder).removeRecursively();
}

// Answers for the first interface in Qt's list that is not loopback, or empty when there is none.
QString KSDS::_MacAddress() {
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        if (networkInterface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        return networkInterface.hardwareAddress();
    }
    return QString();
}

QString KSDS::ErrorName(int code) {
    static const QHash<int, QString> names = {
        {SD_E_UnknowError, "SD_E_UnknowError"},
        {SD_E_InvalidParameter, "SD_E_InvalidParameter"},
        {SD_E_NotImplemented, "SD_E_NotImplemented"},
        {SD_E_FileIsSecurityDoc, "SD_E_FileIsSecurityDoc"},
        {SD_E_OutOfMemory, "SD_E_OutOfMemory"},
        {SD_E_FormatIncompatible, "SD_E_FormatIncompatible"},
        {SD_E_VersionIncompatible, "SD_E_VersionIncompatible"},
        {SD_E_EncryptFailed, "SD_E_EncryptFailed"},
        {SD_E_DecryptFailed, "SD_E_DecryptFailed"},
        {SD_E_FileNotSecuritydoc, "SD_E_FileNotSecuritydoc"},
        {SD_E_IOError, "SD_E_IOError"},
        {SD_E_IO_FileNotFound, "SD_E_IO_FileNotFound"},
        {SD_E_IO_PathNotFound, "SD_E_IO_PathNotFound"},
        {SD_E_IO_TooManyOpenFiles, "SD_E_IO_TooManyOpenFiles"},
        {SD_E_IO_AccessDenied, "SD_E_IO_AccessDenied"},
        {SD_E_ParseJsonError, "SD_E_ParseJsonError"},
        {SD_E_JsonParameterNotExist, "SD_E_JsonParameterNotExist"},
        {SD_E_AllocateWcharError, "SD_E_AllocateWcharError"},
        {SD_E_Server_Unreachable, "SD_E_Server_Unreachable"},
        {SD_E_Server_Timeout, "SD_E_Server_Timeout"},
        {SD_E_Session_Invalid, "SD_E_Session_Invalid"},
        {SD_E_ServerAccessError, "SD_E_ServerAccessError"},
        {SD_E_AuthError, "SD_E_AuthError"},
        {SD_E_NoReadPermission, "SD_E_NoReadPermission"},
        {SD_E_ParamFormatError, "SD_E_ParamFormatError"},
        {SD_E_DocumentNotExist, "SD_E_DocumentNotExist"},
        {SD_E_InvalidEncData, "SD_E_InvalidEncData"},
        {SD_E_Rsa_PrivateKeyLoadError, "SD_E_Rsa_PrivateKeyLoadError"},
        {SD_E_DocNoGoldenKey, "SD_E_DocNoGoldenKey"},
        {SD_E_Rsa_PrivateKeyError, "SD_E_Rsa_PrivateKeyError"},
        {SD_E_Rsa_SignerError, "SD_E_Rsa_SignerError"},
    };
    // A code outside the table comes back as its decimal digits, so the answer is never empty.
    return names.value(code, QString::number(code));
}
