#pragma once
// KSDS: the client's wrapper around libsds. Turns a plain Office file into a security
// document registered with the security-document service, reads the GUID of an existing
// security document, and names tagSDErrorCode values.
//
// Conversions take one process-wide lock for their whole run, so the library is used by
// one conversion at a time. Each conversion works in a folder of its own, made fresh
// below the temporary folder, so that two conversions of the same name never share a
// file:
//   Convert        <temp>/sdstemp/<unique>/s_<fileName>; on success the secured file is
//                  left there for the caller, who removes its folder once it is uploaded
//                  (RemoveWorkFolder); on failure the folder is removed at once.
//   Convert_Base64 <temp>/sds/<unique>/, removed with everything in it on every path.
// A file name from the caller must be one file-name component (not empty, ".", "..", no
// "/" and no NUL); any other answers SD_E_InvalidParameter before anything is written.
//
// ReadDocGuid only opens a local file, which touches none of the library's process-wide
// state (template folder, golden keys): it does not wait for a running conversion, so a
// caller on the UI thread is never held up by the service.
//
// Threads: Convert and Convert_Base64 run on pool threads (they wait for the service);
// ReadDocGuid, ErrorName and _MacAddress on any thread.

#include <QString>

// Where conversions take the service host, the session and the template folder.
class KSDSHost {
public:
    virtual ~KSDSHost() = default;
    // The security-document server URL; empty when the deployment names none.
    virtual QString ServerUrl() = 0;
    // The session id handed to the service.
    virtual QString SessionId() = 0;
    // The folder holding "templates/".
    virtual QString TemplateFolder() = 0;
};

class KSDS {
public:
    // Paths of this many UTF-16 units or more are refused (2101).
    static constexpr int kMaxPath = 260;

    // The service host from the portal settings ("securitydoc_host"), the session from
    // the browser's cookie store, the templates beside the program.
    KSDS();
    // `host` is not owned and outlives the object.
    explicit KSDS(KSDSHost* host);
    ~KSDS();
    KSDS(const KSDS&) = delete;
    KSDS& operator=(const KSDS&) = delete;

    // Converts the plain file at `filePath` (named `fileName` for the output). On 0:
    // fileName = the secured document's file name, securedPath = the secured file,
    // docGuid = its GUID. Otherwise a tagSDErrorCode, or an API result code
    // (E_API_SDS_FileNameTooLong, E_API_SERVER_CONFIG_ERROR when no service host is
    // configured), and nothing of the work folder is left.
    int Convert(QString& fileName, const QString& filePath, QString& securedPath, QString& docGuid);
    // Converts the file whose bytes are the Base64 text `base64`, named `fileName`. On 0:
    // fileName, base64Secured (the secured file as Base64) and docGuid are set. Besides
    // Convert's codes: E_API_SDS_WriteBase64ToFileFailed, E_API_SDS_ReadBase64FromFileFailed.
    int Convert_Base64(QString& fileName, const QString& base64, QString& base64Secured, QString& docGuid);
    // The GUID of the security document at `path`: 0 with the GUID (empty when the
    // library gives no document), else the library's code.
    int ReadDocGuid(const QString& path, QString& docGuid);

    // Removes the work folder of a secured file that Convert left for its caller. Only
    // a folder made by Convert is removed; false for any other path.
    static bool RemoveWorkFolder(const QString& securedPath);

    // The hardware address of the first interface that is not a loopback; empty when none.
    static QString _MacAddress();
    // The tagSDErrorCode name of `code`, or its decimal text when it has none.
    static QString ErrorName(int code);

private:
    void _SetTemplateDirectory();
    // Logs the start, sets the template folder once, checks the name and makes a work
    // folder below <temp>/<kind>: 0, or the code that ends the conversion.
    int _Prepare(const QString& operation, const QString& fileName, const QString& kind, QString& folder);
    // The conversion with the host's session; fileName and docGuid are set on 0.
    int _Convert(const QString& serverUrl, const QString& source, const QString& destination, QString& fileName,
                 QString& docGuid);

    KSDSHost* host_;
    KSDSHost* ownHost_ = nullptr;
    bool templateDirSet_ = false;
};
