#pragma once
// API result codes: the "err" of every reply (KApiImpl::ErrorName gives its "msg"), shared
// by the API objects and the services that answer for them.
enum KApiResult : int {
    S_API_OK = 0,
    S_API_FALSE = 1,
    E_API_UNKNOWN = -9999,
    E_API_SERVER_CONFIG_ERROR = -3,
    E_API_INVALIDARGS = -2,
    E_API_NOTIMPL = -1,
    E_API_SYNC_ServiceNotAvailable = 1001,
    E_API_SYNC_ServiceTimeout = 1002,
    E_API_SYNC_ServiceBusy = 1003,
    E_API_DOWNLOADS_IDNotExist = 2001,
    E_API_SDS_FileNameTooLong = 2101,
    E_API_SDS_WriteBase64ToFileFailed = 2102,
    E_API_SDS_ReadBase64FromFileFailed = 2103,
    E_API_SETTINGS_UnsupportedLanguage = 3001,
    E_API_EXTENSIONS_ORLA_DesFuncNotResolved = 4001,
    E_API_EXTENSIONS_ORLA_DesFuncEncryptFailed = 4002,
    E_API_NIMBOKIT_InitFailed = 5002,
    E_API_NIMBOKIT_ParamMissing = 5003,
    E_API_NIMBOKIT_InvalidTaskId = 5004,
    E_API_NIMBOKIT_InvalidTaskType = 5005,
    E_API_NIMBOKIT_InvalidTaskStatus = 5006,
};
