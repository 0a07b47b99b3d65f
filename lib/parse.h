// The XML reader every structured file and message goes through.
//
// XML_PARSER is a pull parser over a MIOFILE: the caller fetches one item at a
// time (a tag name or a text) into `current_item` with next_item() and hands
// elements holding one value to the typed readers. There is no document
// tree, no namespace handling, no entity table beyond the five predefined
// entities and decimal character references; attributes are at most captured
// as raw text.
//
// The free functions below work on texts held in memory (messages, small
// files read whole) and on streams read line by line.
//
// Limits: the fixed buffer sizes below are limits of the format. An item that
// does not fit gives ITEM_OVERFLOW (or the documented cut); nothing is ever
// written past a buffer, and every reader copes with any byte sequence.
//
// Thread-safety: no shared state; an XML_PARSER, like its MIOFILE, belongs to
// one caller at a time. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "miofile.h"

// Item codes of XML_PARSER::get_aux and scan_tag (the values are fixed).
enum : int {
    ITEM_COMMENT = 1,   // a comment was skipped (get_aux reads on instead)
    ITEM_END = 2,       // end of input, a NUL byte in the input, or a read error
    ITEM_CDATA = 3,     // a CDATA section; the buffer holds its content
    ITEM_TAG = 4,       // a tag: its name, "/name" for an end tag, "name/" when empty
    ITEM_TEXT = 5,      // text up to the next "<"
    ITEM_OVERFLOW = 6,  // the item did not fit in the buffer
};

constexpr int XML_ITEM_LEN = 4096;      // size of XML_PARSER::current_item
constexpr int XML_ITEM_CUT = 246;       // next_item() cuts longer items to this
constexpr int XML_TAG_LEN = 256;        // end tags, numbers, parse_start, skips
constexpr int XML_STRING_LEN = 262144;  // one parse_string() value

class XML_PARSER {
  public:
    char current_item[XML_ITEM_LEN];  // the item last fetched by next_item()
    bool item_is_tag;                 // whether current_item holds a tag
    MIOFILE* source;                  // not owned

    // `src` must be non-null and outlive the parser.
    explicit XML_PARSER(MIOFILE* src);

    // Fetches the next item into buf (len bytes, NUL included). White space
    // before an item is skipped, and removed around texts, tags and CDATA
    // contents; comments are skipped. For a tag, its attribute text (after
    // the white space that ends the name) goes into attr_buf, cut to
    // attr_len - 1 characters, when attr_buf is not null. Returns ITEM_TAG,
    // ITEM_TEXT, ITEM_CDATA, ITEM_END or ITEM_OVERFLOW (an item of len or more
    // characters; the first character that did not fit is consumed, the rest
    // of the item stays unread).
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);

    // The steps of get_aux after a "<": a tag (every "/" goes into the name,
    // wherever it stands), or a comment (scan_comment) or CDATA section
    // (scan_cdata into buf). Returns any item code but ITEM_TEXT.
    int scan_tag(char* buf, int len, char* attr_buf = nullptr, int attr_len = 0);
    // After "<!--": reads up to and including "-->" in a small window, so a
    // comment of any length is skipped. ITEM_COMMENT, or ITEM_END when the
    // input ends first.
    int scan_comment();
    // After "<![CDATA[": stores the content up to "]]>" into buf, keeping the
    // first len - 1 characters and dropping the rest. ITEM_CDATA, or ITEM_END
    // when the input ends first.
    int scan_cdata(char* buf, int len);

    // Fetches the first item into current_item (at most 255 characters),
    // passing over an "<?xml ...?>" declaration. True when it is the tag
    // `name`; false otherwise, at end of input or on overflow.
    bool parse_start(const char* name);

    // The fetch step every reader loop performs: get_aux into current_item
    // without attributes; item_is_tag is set; an item longer than 246
    // characters is cut to 246. Returns true (stop) on ITEM_END or
    // ITEM_OVERFLOW.
    inline bool next_item() { return next_item(nullptr, 0); }
    // The same, capturing a tag's raw attribute text into attr_buf.
    bool next_item(char* attr_buf, int attr_len);

    // Typed element readers. Call them with current_item holding a start tag;
    // each returns true when current_item is the element `name` and its value
    // and end tag were consumed and stored. On false nothing is stored;
    // when current_item matched, the items read so far are consumed.
    //
    // The text readers accept "<name/>" and "<name></name>" as an empty text,
    // resolve character references (not in a CDATA value) and fail on a value
    // that does not fit (len - 1 characters for parse_str, 262143 for
    // parse_string). The numeric readers take "<name></name>" as 0, reject
    // "<name/>", and need the whole value (at most 255 characters) to convert
    // without a range error: strtol/strtoul/strtoull with base 0 (decimal, 0x
    // hexadecimal, leading-0 octal), strtod for doubles. parse_int also
    // rejects values outside int's range. parse_bool takes a number (nonzero
    // is true, no range check) or "<name/>" (true); "<name></name>" is
    // rejected, and so are words such as "true".
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& str);
    bool parse_int(const char* name, int& x);
    bool parse_double(const char* name, double& x);
    bool parse_ulong(const char* name, unsigned long& x);
    bool parse_ulonglong(const char* name, uint64_t& x);
    bool parse_bool(const char* name, bool& b);
    // The common tail of parse_str and parse_string, after current_item was
    // found equal to `name`: value item and end tag. Rejects len < 1.
    bool parse_str_aux(const char* name, char* buf, int len);

    // Skips the element whose start tag `tag` was just read, up to its end
    // tag, nested start tags included (with their own end tags). With
    // `verbose` it first reports "Unrecognized XML tag '<tag>' in where;
    // skipping" on standard error. A tag containing "/" has nothing to skip.
    // End of input ends the skip quietly.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // The same for current_item.
    inline void skip_unexpected(bool verbose, const char* where) {
        skip_unexpected(current_item, verbose, where);
    }

    // With current_item holding a start tag, copies the whole element as text
    // into `out`: "<name/>" for an empty-element tag, otherwise "<name>" +
    // body (white space stripped) + "</name>" (attributes are not kept).
    // 0, or -112 (ERR_XML_PARSE) for an end tag, a body of 1023 characters or
    // more, or the end of input.
    int copy_element(std::string& out);
};

// ---- Finders on a NUL-terminated text in memory ------------------------

// Looks for the element `name` in `buf`: false if the name does not occur at
// all; "<name/>" or "<name />" sets b true; otherwise "<name>" followed by a
// number (strtol base 0, trailing text allowed, no range error) sets b to
// whether it is nonzero. False (b untouched) when no form is found.
bool parse_bool(const char* buf, const char* name, bool& b);

// Finds `tag` (usually a start tag with its brackets) in `buf`, moves past the
// next ">", and copies the text up to the following "<" (at most len - 1
// characters), white space stripped and references resolved. False, with
// `out` untouched, when the tag, the ">" or the "<" is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same into a string, cut to 1023 characters.
bool parse_str(const char* buf, const char* tag, std::string& out);

// Empties `out`, then copies what lies between the first two double quotes
// after the first occurrence of `name` in `buf`, cut to len - 1 characters.
void parse_attr(const char* buf, const char* name, char* out, int len);

// Resolves "&lt;", "&gt;", "&quot;", "&apos;", "&amp;" and decimal references
// "&#N;" (the low 8 bits of N; after one, reading resumes after the next ";"
// further on, or after the digits when there is none) in place. A reference
// to 0 therefore ends the text there. Any other "&" stays.
void xml_unescape(char* buf);
void xml_unescape(std::string& str);

// Escapes for XML text: "&" -> "&amp;", "<" -> "&lt;", bytes >= 128 and tab,
// line feed, carriage return -> "&#N;"; other control bytes are dropped;
// everything else is copied. Stops once the output passes len - 8 bytes; the
// result is always NUL-terminated within len (for len >= 1).
void xml_escape(const char* in, char* out, int len);
// The same with only the rule for bytes >= 128.
void non_ascii_escape(const char* in, char* out, int len);

// If `in` contains <venue name="venue_name">, copies what follows it (cut to
// len - 1) up to "</venue". Otherwise copies `in` without its venue sections
// ("<venue" ... "</venue>"); an unterminated section ends the copy. The
// output is always NUL-terminated within len (for len >= 1).
void extract_venue(const char* in, const char* venue_name, char* out, int len);

// The next line at `cursor` without its line feed, cut to len - 1 characters;
// the cursor moves past the line feed. Null (cursor unchanged) when no line
// feed follows, so an unterminated last line is not returned.
char* sgets(char* buf, int len, const char*& cursor);
char* sgets(char* buf, int len, char*& cursor);

// In-place editing of a NUL-terminated text in a buffer of `size` bytes.
// Each leaves the text unchanged when it does not apply or the result would
// not fit.
//
// Replaces the first occurrence of `part`. False when absent or too long.
bool str_replace(char* text, size_t size, const char* part, const char* replacement);
// Replaces what lies between the first `start` mark and the following `end`.
void replace_element_contents(char* text, size_t size, const char* start, const char* end,
                              const char* replacement);
// Deletes from the first `start` mark through the following `end` mark.
// False when either is missing.
bool remove_element(char* text, const char* start, const char* end);

// ---- Streams and allocated texts -------------------------------------------

// Copies `in` to `out` in 1024-byte blocks up to the end of `in`. 0, or -105
// (ERR_FWRITE) on a short write.
int copy_stream(FILE* in, FILE* out);

// Enlarges the malloc'ed text `p` (null counts as empty) and appends `s`.
// 0, or -101 (ERR_MALLOC) with `p` unchanged.
int strcatdup(char*& p, const char* s);

// Element copiers, reading line by line (255 characters at a time) up to the
// first line containing `end_tag`; that line is not copied. End of input
// gives -112 (ERR_XML_PARSE).
//
// Collects the lines into a newly malloc'ed text, stored in *pp (caller
// frees). 0 or -112 (also when enlarging fails).
int dup_element_contents(FILE* in, const char* end_tag, char** pp);
// Collects "<name>\n", the lines, and "</name>\n" into a newly malloc'ed text
// in *pp. 0, -112 at end of input, -101 when enlarging fails.
int dup_element(FILE* in, const char* name, char** pp);
// Into a buffer of len bytes (always NUL-terminated): a line that does not fit
// in the room left gives -112; from a stream it is left out and reading goes
// on to the end tag, from a MIOFILE the copy ends there at once.
int copy_element_contents(FILE* in, const char* end_tag, char* p, size_t len);
int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, size_t len);
// Into a string: from a stream, character by character until the text ends
// with `end_tag`, which is removed; from a MIOFILE, whole lines until one
// contains `end_tag` (at end of input "copy_element_contents(): no end tag"
// is reported on standard error).
int copy_element_contents(FILE* in, const char* end_tag, std::string& out);
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);

// `line` holds a start tag that the caller does not know: reads lines from
// `in` until one contains its end tag "</name>" (name up to the first white
// space). 0 at once when the line has a second "<" or the tag ends in "/>".
// -112 when the line has no "<", no ">" after it, or the input ends first.
int skip_unrecognized(const char* line, MIOFILE& in);
