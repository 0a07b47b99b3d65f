// The proxy settings the kelvo client passes to applications in
// init_data.xml: HTTP and SOCKS proxies with their credentials.
//
// The record is a plain value; it belongs to one caller at a time. The two
// passwords are carried through unchanged: nothing in this unit logs or
// prints them, and callers must not either. write() puts them in the file
// because the format requires it.
#pragma once

class XML_PARSER;
class MIOFILE;

struct PROXY_INFO {
    bool present;  // set by parse when a SOCKS or HTTP server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];  // secret
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];      // secret
    char no_proxy[256];                // hosts reached without the proxy
    bool reserved_flag_1;              // cleared, not otherwise used
    int autodetect_protocol;           // written only
    char autodetect_server_name[256];  // written only
    int autodetect_port;               // written only
    bool reserved_flag_2;              // cleared, not otherwise used
    bool reserved_flag_3;              // cleared, not otherwise used

    PROXY_INFO() { clear(); }

    // Flags false, texts empty, the three ports 80, autodetect_protocol 0.
    void clear();

    // Reads up to "/proxy_info" (start tag already read). Zeroes the whole
    // record first, so ports not given are 0 (not 80). Sets present when a
    // server name was given. Returns 0, or ERR_XML_PARSE (-112) when the
    // input ends first.
    int parse(XML_PARSER& xp);

    // parse, then use_http_proxy / use_socks_proxy / use_http_auth are set
    // when an HTTP server, a SOCKS server or an HTTP user name was given.
    int parse_config(XML_PARSER& xp);

    // Writes the "<proxy_info>" element. User names and passwords are
    // XML-escaped, server names and no_proxy are written as they are. The
    // autodetect lines follow only when autodetect_server_name is set.
    // Returns 0.
    int write(MIOFILE& out) const;
};
