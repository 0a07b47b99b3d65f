// A small reader of JSON texts, for what QEMU's machine protocol (QMP) sends:
// one object per line (a greeting, a command's answer, an event), holding
// objects, arrays, strings, numbers, true, false and null.
//
// The whole text is checked against the JSON grammar (RFC 8259): nothing but
// white space may follow the value, a string holds no raw control
// character, escapes are the eight of the grammar and \uXXXX (a surrogate
// pair becomes one UTF-8 sequence; a lone surrogate is refused), numbers
// have JSON's form. Bytes of 0x80 and above are taken as they stand. The
// input comes from another program, so every form of bad input gives an
// error, never a crash or an unbounded recursion: values nest at most
// JSON_MAX_DEPTH deep.
//
// The values are plain records that own their members; reading allocates
// at most a small multiple of the input's size. Thread-safety: none needed,
// every function works on its arguments alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How deep arrays and objects may nest (QMP's deepest answer, query-block,
// nests 6).
inline constexpr int JSON_MAX_DEPTH = 64;

struct JSON_VALUE {
    enum class KIND { null_value, boolean, number, string, array, object };
    KIND kind = KIND::null_value;
    bool boolean = false;
    // A number's value; also set, rounded, for integers beyond 2^53.
    double number = 0;
    // A number that is an integer in the range of int64_t (no fraction, no
    // exponent), and its exact value.
    bool is_integer = false;
    int64_t integer = 0;
    std::string text;               // a string's value (UTF-8)
    std::vector<JSON_VALUE> items;  // an array's items, an object's member values
    std::vector<std::string> keys;  // an object's member names, one per item

    // The object's first member named `key`; null when there is none or
    // this is not an object.
    const JSON_VALUE* get(const char* key) const;
    // The member `key` when it is a string (an object, a boolean ...), else
    // null.
    const std::string* string_of(const char* key) const;
    const JSON_VALUE* object_of(const char* key) const;
    const JSON_VALUE* array_of(const char* key) const;
    // The member `key` as an integer in `value`: false (value untouched)
    // when it is absent or not an integer.
    bool integer_of(const char* key, int64_t& value) const;
    // The member `key` as a boolean in `value`: false (untouched) when it is
    // absent or not true or false.
    bool boolean_of(const char* key, bool& value) const;
};

// Reads the one JSON value that `text` holds (white space around it
// allowed) into `value`. 0, or -126 (ERR_BAD_FORMAT) when the text is not
// one JSON value or nests deeper than JSON_MAX_DEPTH; `value` is then
// null, and `error` (when given) says what was wrong at which byte offset
// ("expected ':' at byte 12").
int parse_json(const std::string& text, JSON_VALUE& value, std::string* error = nullptr);
