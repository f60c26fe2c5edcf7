// The SDK callback adapters: narrow texts become QString as UTF-8.

#include "qorwork/src/addons/nimbokit/knimbocallbackvoid.h"
#include "qorwork/src/addons/nimbokit/knimbodownloadcallback.h"
#include "qorwork/src/addons/nimbokit/knimbosessioncallback.h"
#include "qorwork/src/addons/nimbokit/knimbouploadcallback.h"

namespace {
// The size is passed on, so a zero byte inside the text does not cut it short. Bytes that are not
// valid UTF-8 become replacement characters instead of failing.
QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), int(text.size())); }
}  // namespace

// The adapter keeps nothing. A receiver that lives in another thread gets the signal queued, with
// its own copy of the session.
void KNimboSessionCallback::onSuccess(const nimbokit::Session& session) { emit successed(session); }
void KNimboSessionCallback::onFailure(int code, const std::string& errorType, const std::string& message) {
    // Both texts are turned into QString before the signal, so a queued slot does not depend on
    // the SDK's strings, which need only live for this call.
    emit failed(code, utf8(errorType), utf8(message));
}

void KNimboDownloadCallback::onProgress(double total, double done) { emit progress(total, done); }
void KNimboDownloadCallback::onSuccess() { emit successed(); }
void KNimboDownloadCallback::onFailure(int code, const std::string& errorType, const std::string& message) {
    emit failed(code, utf8(errorType), utf8(message));
}

void KNimboUploadCallback::onPrepare(bool preparing) { emit prepare(preparing); }
void KNimboUploadCallback::onProgress(double total, double done) { emit progress(total, done); }
// The file description travels by value in a queued delivery, so its type has to be registered
// with Qt's meta-type system.
void KNimboUploadCallback::onSuccess(const nimbokit::FileInfoV3& file) { emit successed(file); }
void KNimboUploadCallback::onFailure(int code, const std::string& errorType, const std::string& message) {
    emit failed(code, utf8(errorType), utf8(message));
}

void KNimboCallbackVoid::onSuccess() { emit successed(); }
void KNimboCallbackVoid::onFailure(int code, const std::string& errorType, const std::string& message) {
    emit failed(code, utf8(errorType), utf8(message));
}
