// The machine-readable event log: one JSON object per line, each with the
// time "t" (seconds since the application started, or negative before it)
// and the kind "event"; further members depend on the kind (README lists them).
//
// Texts from the application are arbitrary bytes; `json_escape` keeps valid
// UTF-8 as it is and writes every other byte as \u00XX (its Latin-1 reading),
// so every line is valid JSON whatever the application sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace clientsim {

// JSON string contents (without the quotes) for `bytes`.
std::string json_escape(std::string_view bytes);

// Builds one JSON object member by member. Keys are written as given (callers
// use fixed ASCII names).
class JsonLine {
  public:
    JsonLine& str(std::string_view key, std::string_view value);
    JsonLine& num(std::string_view key, double value);  // non-finite values become null
    JsonLine& integer(std::string_view key, std::int64_t value);
    JsonLine& boolean(std::string_view key, bool value);
    JsonLine& null(std::string_view key);
    // `json` must already be valid JSON (an object or array built elsewhere).
    JsonLine& raw(std::string_view key, std::string_view json);
    // Appends all members of `other` after this line's members.
    JsonLine& merge(const JsonLine& other);
    // The finished object, without a line end.
    std::string text() const { return "{" + body_ + "}"; }

  private:
    void key(std::string_view k);
    std::string body_;
};

// Appends lines to a file, flushing each, so a reader sees every event as soon
// as it happened and a crash loses nothing. Not thread-safe; the stand-in
// logs from its one thread.
class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Creates or truncates `path`. False with `err` on failure.
    bool open(const std::string& path, std::string* err);
    bool is_open() const { return f_ != nullptr; }
    // Writes the line; a closed log drops it. Write errors are counted, not
    // fatal to the run (the caller reports them, and the stand-in's exit
    // status says the record is incomplete).
    void write(const JsonLine& line);
    int write_errors() const { return write_errors_; }
    // "cannot write event log PATH: <reason>" for the first failed write.
    const std::string& first_error() const { return first_error_; }

  private:
    std::FILE* f_ = nullptr;
    std::string path_;
    int write_errors_ = 0;
    std::string first_error_;
};

}  // namespace clientsim
