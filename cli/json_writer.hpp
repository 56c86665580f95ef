// Writes JSON text with doubles in their shortest round-trip form
// (std::to_chars) and non-finite doubles as null.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zaltruvmix::cli {

class JsonWriter {
public:
    // A compact container keeps its elements on one line.
    JsonWriter& begin_object(bool compact = false) { return open('{', compact); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array(bool compact = false) { return open('[', compact); }
    JsonWriter& end_array() { return close(']'); }
    JsonWriter& key(std::string_view name);

    JsonWriter& value(double v);
    JsonWriter& value(int64_t v);
    JsonWriter& value(int32_t v) { return value(static_cast<int64_t>(v)); }
    JsonWriter& value(bool v);
    JsonWriter& value(std::string_view v);
    JsonWriter& value(const char* v) { return value(std::string_view(v)); }
    template <class T>
    JsonWriter& array(const T* first, size_t n) {
        begin_array(true);
        for (size_t i = 0; i < n; ++i) value(first[i]);
        return end_array();
    }
    template <class T>
    JsonWriter& array(const std::vector<T>& v) {
        return array(v.data(), v.size());
    }

    // The text so far, with a final newline once every container is closed.
    const std::string& text() const { return out_; }

private:
    struct Level {
        bool compact, empty;
    };
    JsonWriter& open(char bracket, bool compact);
    JsonWriter& close(char bracket);
    void before_value();
    void newline();

    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace zaltruvmix::cli
