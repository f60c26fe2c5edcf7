// A login-hook library for tests, built as libqorgate.so in a folder of its own:
// AfterLogin answers what it was given ({"seen": units before the first zero}),
// BeforeLogin writes nothing and returns 3, ReadTokenInfo fills the whole buffer without
// a terminating zero; the other hooks are missing.

#include <algorithm>
#include <string>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT int AfterLogin(char16_t* json, int capacity) {
    const int seen = static_cast<int>(std::find(json, json + capacity, u'\0') - json);
    const std::string reply = "{\"seen\": " + std::to_string(seen) + "}";
    std::fill(json, json + capacity, u'\0');
    std::copy(reply.begin(), reply.end(), json);
    return 0;
}

STANDIN_EXPORT int BeforeLogin(char16_t*, int) { return 3; }

STANDIN_EXPORT int ReadTokenInfo(char16_t* json, int capacity) {
    std::fill(json, json + capacity, u'x');
    return 0;
}
