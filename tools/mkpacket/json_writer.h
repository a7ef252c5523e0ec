// A JSON document written straight to text: objects and arrays opened and closed in order,
// members and elements separated as they come. Only the escaping of strings is JSON's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_writer {
    std::string text;
    std::vector<bool> first;  // per open object or array: nothing written in it yet
};

// TEXT as a JSON string literal: quotes, backslashes and control bytes escaped, every other
// byte as it is (the check's texts are plain ASCII).
std::string json_quoted(const std::string& text);

// A member's name, or nothing inside an array (name nullptr).
void json_open_object(json_writer* w, const char* name = nullptr);
void json_open_array(json_writer* w, const char* name = nullptr);
void json_close_object(json_writer* w);
void json_close_array(json_writer* w);
void json_string(json_writer* w, const char* name, const std::string& value);
void json_number(json_writer* w, const char* name, int64_t value);
void json_bool(json_writer* w, const char* name, bool value);
void json_null(json_writer* w, const char* name);
