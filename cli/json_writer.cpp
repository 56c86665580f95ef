/*
 * Builds JSON text by appending to one string, with a stack of open containers deciding commas,
 * line breaks and indentation. Each value, key and opening bracket first passes through
 * before_value, which writes whatever must separate it from its predecessor. Calls must nest
 * properly, since close pops the stack without checking it.
 */
#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zaltruvmix::cli {

void JsonWriter::newline() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

void JsonWriter::before_value() {
    // A value after its key stays on the key's line and needs no comma; the flag is used up here.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (!top.empty) out_ += top.compact ? ", " : ",";
    if (!top.compact) newline();
    top.empty = false;
}

JsonWriter& JsonWriter::open(char bracket, bool compact) {
    before_value();
    out_ += bracket;
    // Compactness is inherited, so nothing inside a one-line container can break the line.
    stack_.push_back({compact || (!stack_.empty() && stack_.back().compact), true});
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    const Level top = stack_.back();
    stack_.pop_back();
    if (!top.compact && !top.empty) newline();
    out_ += bracket;
    if (stack_.empty()) out_ += '\n';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Goes through value for the separator and the escaping; after_key_ is set only afterwards, or
    // this call would consume it.
    value(name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return *this;
    }
    char buf[32];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
    before_value();
    // Text that is not valid UTF-8 (a column name, say) is written with
    // replacement characters rather than refused.
    out_ += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
}

}  // namespace zaltruvmix::cli
