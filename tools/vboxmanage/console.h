// Output of one VBoxManage invocation: results on standard output, errors,
// warnings and progress rows on standard error, each written at once and
// also recorded for the call log. Also the shapes of VirtualBox's error
// reports: "VBoxManage: error: <text>" lines, the "Details: code NAME
// (0x80bb0001), component ..., interface ..." line, the "Context:" line,
// and syntax errors with exit code 2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vboxsim {

// Result codes the stand-in reports.
constexpr uint32_t VBOX_E_OBJECT_NOT_FOUND = 0x80bb0001;
constexpr uint32_t VBOX_E_INVALID_VM_STATE = 0x80bb0002;
constexpr uint32_t VBOX_E_VM_ERROR = 0x80bb0003;
constexpr uint32_t VBOX_E_FILE_ERROR = 0x80bb0004;
constexpr uint32_t VBOX_E_IPRT_ERROR = 0x80bb0005;
constexpr uint32_t VBOX_E_INVALID_OBJECT_STATE = 0x80bb0007;
constexpr uint32_t VBOX_E_XML_ERROR = 0x80bb000a;
constexpr uint32_t VBOX_E_OBJECT_IN_USE = 0x80bb000c;
constexpr uint32_t NS_ERROR_FAILURE = 0x80004005;
constexpr uint32_t NS_ERROR_INVALID_ARG = 0x80070057;
constexpr uint32_t NS_ERROR_CALL_FAILED = 0x800706be;
constexpr uint32_t CO_E_SERVER_EXEC_FAILURE = 0x80080005;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 0x800706ba;

// The symbolic name VBoxManage prints for a code on a Linux host, or
// "Unknown Status 0x...".
std::string result_code_name(uint32_t code);

// One COM-style failure report.
struct ComError {
    uint32_t code = NS_ERROR_FAILURE;
    std::string text;       // may span lines; each gets the error prefix
    std::string component;  // e.g. "MachineWrap"
    std::string interface;  // e.g. "IMachine"
    bool callee = true;     // print ", callee nsISupports"
    std::string context;    // full Context text without the prefix; may be empty
};

class Console {
  public:
    // Writes to the process's standard output / error and records it.
    void out(std::string_view text);
    void err(std::string_view text);
    // "VBoxManage: error: " before every line of `text`.
    void error_lines(std::string_view text);
    // Prints a COM failure; returns exit code 1.
    int fail(const ComError& e);
    // Prints a syntax error (the logo unless suppressed, the usage of
    // `command`, then the message); returns exit code 2.
    int syntax(std::string_view message, std::string_view command);
    // The logo that usage output starts with; empty with -q.
    void set_logo(std::string logo) { logo_ = std::move(logo); }
    // "0%...10%...100%" and a line feed on standard error.
    void progress();
    // Once `bytes` bytes of output (standard output and error together, in
    // the order written) have gone out, the next write waits `seconds`
    // first; finish() waits then if the output stayed shorter.
    void stall_after(size_t bytes, double seconds);
    void finish();

    const std::string& out_text() const { return out_; }
    const std::string& err_text() const { return err_; }

  private:
    void emit(int fd, std::string_view text);

    std::string out_, err_, logo_;
    size_t written_ = 0;
    size_t stall_at_ = 0;
    double stall_s_ = 0;
    bool stall_pending_ = false;
};

// Usage text of one sub-command ("" gives the full usage).
std::string usage_text(std::string_view command);

}  // namespace vboxsim
