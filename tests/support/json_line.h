// Reading the one-line JSON records the stand-ins write (the VBoxManage
// stand-in's call log, the client stand-in's event log): a field's value,
// a string array, a string at a position. Flat records only: a key is found
// by its text, so the first `"key":` of the line is the one read.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_json {

// The JSON string that starts at the quote `text[i]`, unescaped (\uXXXX of
// one byte only, as the stand-ins write every byte that is not valid UTF-8);
// `i` is left on its closing quote.
inline std::string json_string_at(const std::string& text, size_t& i) {
    std::string out;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char e = text[++i];
        if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 'u' && i + 4 < text.size()) {
            out += static_cast<char>(strtol(text.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else {
            out += e;
        }
    }
    return out;
}

// The value of "key" in one flat JSON line: a string unescaped, anything
// else as its literal text. Nothing when absent.
inline std::optional<std::string> json_field(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    size_t p = line.find(k);
    if (p == std::string::npos) return std::nullopt;
    size_t i = p + k.size();
    if (i < line.size() && line[i] == '"') return json_string_at(line, i);
    size_t end = i;
    int depth = 0;
    for (; end < line.size(); ++end) {
        char c = line[end];
        if (c == '"') json_string_at(line, end);
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && depth-- == 0) break;
        if (c == ',' && depth == 0) break;
    }
    return line.substr(i, end - i);
}

// The string value of "key", "" when absent or not a string (null, say).
inline std::string json_string_field(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    size_t i = line.find(k);
    if (i == std::string::npos) return "";
    i += k.size();
    return i < line.size() && line[i] == '"' ? json_string_at(line, i) : "";
}

// The strings of the JSON array that follows "key" (e.g. a call's argv).
inline std::vector<std::string> json_string_array(const std::string& line, const std::string& key) {
    std::vector<std::string> out;
    auto raw = json_field(line, key);
    if (!raw || raw->empty() || (*raw)[0] != '[') return out;
    const std::string& a = *raw;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == '"') out.push_back(json_string_at(a, i));
    }
    return out;
}

}  // namespace test_json
