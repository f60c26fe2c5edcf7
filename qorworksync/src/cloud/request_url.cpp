/*
 * Builds a request address: formatString() starts it afresh, and the appendQueryParam() overloads
 * end in the text one, which picks the joining character from hasQuery_.
 */
#include "qorworksync/src/cloud/request_url.h"

#include <cstdarg>

#include "platform/text/text.h"

void RequestUrl::formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    text_ = qor::vformat(format, args);
    va_end(args);
    if (text_.size() > kMaxLength) text_.resize(kMaxLength);
    // Looked up after the cut, so a '?' lost to it does not count.
    hasQuery_ = text_.find('?') != std::string::npos;
}

void RequestUrl::appendQueryParam(const std::string& name, const std::string& value) {
    if (name.empty()) return;
    text_ += hasQuery_ ? '&' : '?';
    hasQuery_ = true;
    text_ += name;
    text_ += '=';
    text_ += value;
}

// Without this overload a literal such as "download" would convert to bool and be sent as "true".
void RequestUrl::appendQueryParam(const std::string& name, const char* value) {
    appendQueryParam(name, std::string(value));
}

void RequestUrl::appendQueryParam(const std::string& name, bool value) {
    appendQueryParam(name, value ? "true" : "false");
}

void RequestUrl::appendQueryParam(const std::string& name, int value) {
    appendQueryParam(name, static_cast<int64_t>(value));
}

void RequestUrl::appendQueryParam(const std::string& name, int64_t value) {
    appendQueryParam(name, std::to_string(value));
}
