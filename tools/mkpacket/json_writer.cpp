/*
 * Appends JSON to one string while a stack of flags, one per open container, tracks where commas
 * and indents belong. Every value and every opening bracket passes through begin_value, and each
 * open call needs its matching close.
 */
#include "json_writer.h"

#include <cstdio>

std::string json_quoted(const std::string& text) {
    std::string quoted = "\"";
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20) {
            char escape[7];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += char(c);
        }
    }
    return quoted + "\"";
}

namespace {

// The separator and the member's name before a value; a new line and indent per level.
void begin_value(json_writer* w, const char* name) {
    // The outermost value has no container, so it gets no separator and its name is ignored.
    if (w->first.empty()) return;
    if (!w->first.back()) w->text += ',';
    w->first.back() = false;
    w->text += '\n' + std::string(2 * w->first.size(), ' ');
    if (name != nullptr) w->text += json_quoted(name) + ": ";
}

void open(json_writer* w, const char* name, char bracket) {
    begin_value(w, name);
    w->text += bracket;
    w->first.push_back(true);
}

void close(json_writer* w, char bracket) {
    // Read before the pop discards it; an empty container then closes on the same line, as {} or
    // [].
    bool empty = w->first.back();
    w->first.pop_back();
    if (!empty) w->text += '\n' + std::string(2 * w->first.size(), ' ');
    w->text += bracket;
}

}  // namespace

void json_open_object(json_writer* w, const char* name) { open(w, name, '{'); }
void json_open_array(json_writer* w, const char* name) { open(w, name, '['); }
void json_close_object(json_writer* w) { close(w, '}'); }
void json_close_array(json_writer* w) { close(w, ']'); }

void json_string(json_writer* w, const char* name, const std::string& value) {
    begin_value(w, name);
    w->text += json_quoted(value);
}

void json_number(json_writer* w, const char* name, int64_t value) {
    begin_value(w, name);
    w->text += std::to_string(value);
}

void json_bool(json_writer* w, const char* name, bool value) {
    begin_value(w, name);
    w->text += value ? "true" : "false";
}

void json_null(json_writer* w, const char* name) {
    begin_value(w, name);
    w->text += "null";
}
