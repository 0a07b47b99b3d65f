// Turning the stand-in's init data values into the init data record and
// the text of "init_data.xml", through the record's own writer, so the file
// is exactly what the application's reader expects from the client.
//
// The host description is taken from this machine (processor count and
// features, memory, operating system) unless "host.NAME" settings say
// otherwise; the proxy record is cleared but for the "proxy.NAME" settings
// given; the computing preferences are
// the record's defaults with the given ones read over them.
#pragma once

#include <string>

#include "init_values.h"

namespace clientsim {

// The file's text for `v`. False with `err` when the preferences do not read
// (a --global-prefs element the preferences reader refuses) or a preference
// name is not one the preferences record knows.
bool init_data_text(const InitValues& v, std::string* text, std::string* err);

// The computing-preference part of `init_data_text` alone (no host is
// described), so that a bad preference is a command-line error before
// anything is started.
bool check_preferences(const InitValues& v, std::string* err);

// The kind of the host description value `name` ('t' text, 'i' integer,
// 'd' number, 'b' boolean) for "host.NAME" settings; false for a name the
// stand-in does not set.
bool host_field_type(const std::string& name, char* type);

// The same for the proxy record's "proxy.NAME" settings (its element names,
// "http_server_name" ...): user names and passwords are 'e' (the writer
// escapes them), server names and no_proxy 't', ports 'i', the three use_
// flags 'b'.
bool proxy_field_type(const std::string& name, char* type);

}  // namespace clientsim
