#pragma once
// RequestUrl: a REST address under construction, with its query joined by "?" for
// the first parameter and "&" for later ones. Values are written as given, without
// encoding; callers encode where the server needs it.

#include <cstdint>
#include <string>

class RequestUrl {
public:
    // Formats printf-style, keeping at most kMaxLength characters.
    static constexpr size_t kMaxLength = 4095;
    void formatString(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Appends "name=value"; an empty name appends nothing.
    void appendQueryParam(const std::string& name, const std::string& value);
    void appendQueryParam(const std::string& name, const char* value);
    void appendQueryParam(const std::string& name, bool value);
    void appendQueryParam(const std::string& name, int value);
    void appendQueryParam(const std::string& name, int64_t value);

    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool hasQuery_ = false;
};
