// Error codes shared by every part of the system, and their texts.
//
// An operation reports failure by returning a negative code from the table
// below (0 is success). A few positive values are HTTP statuses with texts of
// their own. VirtualBox result codes are passed through unchanged and have no
// entry, so they get the generic text.
#pragma once

enum : int {
    KELVO_SUCCESS = 0,
    ERR_SELECT = -100,                        // select() failed
    ERR_MALLOC = -101,                        // malloc() failed
    ERR_READ = -102,                          // read() failed
    ERR_WRITE = -103,                         // write() failed
    ERR_FREAD = -104,                         // fread() failed
    ERR_FWRITE = -105,                        // fwrite() failed
    ERR_IO = -106,                            // system I/O error
    ERR_CONNECT = -107,                       // connect() failed
    ERR_FOPEN = -108,                         // fopen() failed
    ERR_RENAME = -109,                        // rename() failed
    ERR_UNLINK = -110,                        // unlink() failed
    ERR_OPENDIR = -111,                       // opendir() failed
    ERR_XML_PARSE = -112,                     // unexpected XML tag or syntax
    ERR_GETHOSTBYNAME = -113,                 // can't resolve hostname
    ERR_GIVEUP_DOWNLOAD = -114,               // file download timed out
    ERR_GIVEUP_UPLOAD = -115,                 // file upload timed out
    ERR_NULL = -116,                          // unexpected null pointer
    ERR_NEG = -117,                           // unexpected negative value
    ERR_BUFFER_OVERFLOW = -118,               // buffer overflow
    ERR_MD5_FAILED = -119,                    // md5 checksum failed for file
    ERR_RSA_FAILED = -120,                    // RSA key check failed for file
    ERR_OPEN = -121,                          // open() failed
    ERR_DUP = -122,                           // dup() failed
    ERR_NO_SIGNATURE = -123,                  // no signature
    ERR_THREAD = -124,                        // thread failure
    ERR_SIGNAL_CATCH = -125,                  // caught signal
    ERR_BAD_FORMAT = -126,                    // bad file format
    ERR_UPLOAD_TRANSIENT = -127,              // transient upload error
    ERR_UPLOAD_PERMANENT = -128,              // permanent upload error
    ERR_IDLE_PERIOD = -129,                   // user preferences say can't start work
    ERR_ALREADY_ATTACHED = -130,              // already attached to project
    ERR_FILE_TOO_BIG = -131,                  // file size too big
    ERR_GETRUSAGE = -132,                     // getrusage() failed
    ERR_BENCHMARK_FAILED = -133,              // benchmark failed
    ERR_BAD_HEX_FORMAT = -134,                // hex format key data bad
    ERR_DB_NOT_FOUND = -136,                  // no database rows found in lookup/enumerate
    ERR_DB_NOT_UNIQUE = -137,                 // database lookup not unique
    ERR_DB_CANT_CONNECT = -138,               // can't connect to database
    ERR_GETS = -139,                          // gets()/fgets() failedj
    ERR_SCANF = -140,                         // scanf()/fscanf() failed
    ERR_READDIR = -143,                       // readdir() failed
    ERR_SHMGET = -144,                        // shmget() failed
    ERR_SHMCTL = -145,                        // shmctl() failed
    ERR_SHMAT = -146,                         // shmat() failed
    ERR_FORK = -147,                          // fork() failed
    ERR_EXEC = -148,                          // exec() failed
    ERR_NOT_EXITED = -149,                    // process didn't exit
    ERR_NOT_IMPLEMENTED = -150,               // system call not implemented
    ERR_GETHOSTNAME = -151,                   // gethostname() failed
    ERR_NETOPEN = -152,                       // netopen() failed
    ERR_SOCKET = -153,                        // socket() failed
    ERR_FCNTL = -154,                         // fcntl() failed
    ERR_AUTHENTICATOR = -155,                 // authentication error
    ERR_SCHED_SHMEM = -156,                   // scheduler shared memory contents bad
    ERR_ASYNCSELECT = -157,                   // async select() failed
    ERR_BAD_RESULT_STATE = -158,              // bad result state
    ERR_DB_CANT_INIT = -159,                  // can't init database
    ERR_NOT_UNIQUE = -160,                    // state files have redundant entries
    ERR_NOT_FOUND = -161,                     // not found
    ERR_NO_EXIT_STATUS = -162,                // no exit status in scheduler request
    ERR_FILE_MISSING = -163,                  // file missing
    ERR_KILL = -164,                          // kill() or TerminateProcess() failed
    ERR_SEMGET = -165,                        // semget() failed
    ERR_SEMCTL = -166,                        // semctl() failed
    ERR_SEMOP = -167,                         // semop() failed
    ERR_FTOK = -168,                          // ftok() failed
    ERR_SOCKS_UNKNOWN_FAILURE = -169,         // SOCKS: unknown error
    ERR_SOCKS_REQUEST_FAILED = -170,          // SOCKS: request failed
    ERR_SOCKS_BAD_USER_PASS = -171,           // SOCKS: bad user password
    ERR_SOCKS_UNKNOWN_SERVER_VERSION = -172,  // SOCKS: unknown server version
    ERR_SOCKS_UNSUPPORTED = -173,             // SOCKS: unsupported
    ERR_SOCKS_CANT_REACH_HOST = -174,         // SOCKS: can't reach host
    ERR_SOCKS_CONN_REFUSED = -175,            // SOCKS: connection refused
    ERR_TIMER_INIT = -176,                    // timer init
    ERR_INVALID_PARAM = -178,                 // invalid parameter
    ERR_SIGNAL_OP = -179,                     // signal op
    ERR_BIND = -180,                          // bind() failed
    ERR_LISTEN = -181,                        // listen() failed
    ERR_TIMEOUT = -182,                       // timeout
    ERR_PROJECT_DOWN = -183,                  // project down
    ERR_HTTP_TRANSIENT = -184,                // transient HTTP error
    ERR_RESULT_START = -185,                  // result start failed
    ERR_RESULT_DOWNLOAD = -186,               // result download failed
    ERR_RESULT_UPLOAD = -187,                 // result upload failed
    ERR_INVALID_URL = -189,                   // invalid URL
    ERR_MAJOR_VERSION = -190,                 // bad major version
    ERR_NO_OPTION = -191,                     // no option
    ERR_MKDIR = -192,                         // mkdir() failed
    ERR_INVALID_EVENT = -193,                 // invalid event
    ERR_ALREADY_RUNNING = -194,               // already running
    ERR_NO_APP_VERSION = -195,                // no app version
    ERR_WU_USER_RULE = -196,                  // user already did result for this workunit
    ERR_ABORTED_VIA_GUI = -197,               // result aborted via GUI
    ERR_INSUFFICIENT_RESOURCE = -198,         // insufficient resources
    ERR_RETRY = -199,                         // retry
    ERR_WRONG_SIZE = -200,                    // wrong size
    ERR_USER_PERMISSION = -201,               // user permission
    ERR_SHMEM_NAME = -202,                    // can't get shared mem segment name
    ERR_NO_NETWORK_CONNECTION = -203,         // no available network connection
    ERR_IN_PROGRESS = -204,                   // operation in progress
    ERR_BAD_EMAIL_ADDR = -205,                // bad email address
    ERR_BAD_PASSWD = -206,                    // bad password
    ERR_ACCT_CREATION_DISABLED = -208,        // account creation disabled
    ERR_ATTACH_FAIL_INIT = -209,              // Couldn't start master page download
    ERR_ATTACH_FAIL_DOWNLOAD = -210,          // Couldn't download master page
    ERR_ATTACH_FAIL_PARSE = -211,             // Couldn't parse master page
    ERR_ATTACH_FAIL_BAD_KEY = -212,           // Invalid account key
    ERR_ATTACH_FAIL_FILE_WRITE = -213,        // Couldn't write account file
    ERR_FFLUSH = -216,                        // fflush() failed
    ERR_FSYNC = -217,                         // fsync() failed
    ERR_TRUNCATE = -218,                      // truncate() failed
    ERR_GETGRNAM = -222,                      // getgrnam() failed
    ERR_CHOWN = -223,                         // chown() failed
    ERR_HTTP_PERMANENT = -224,                // permanent HTTP error
    ERR_BAD_FILENAME = -225,                  // file name is empty or has '..'
    ERR_TOO_MANY_EXITS = -226,                // application exited too many times
    ERR_RMDIR = -227,                         // rmdir() failed
    ERR_SYMLINK = -229,                       // symlink() failed
    ERR_DB_CONN_LOST = -230,                  // DB connection lost during enumeration
    ERR_CRYPTO = -231,                        // encryption error
    ERR_ABORTED_ON_EXIT = -232,               // job was aborted on client exit
    ERR_PROC_PARSE = -235,                    // a /proc entry was not parsed correctly
    ERR_PIPE = -237,                          // pipe() failed
};

// Returns a constant text for `code`, never null. For a code outside the
// table the text ("Error <code>") is built in one static buffer that the next
// such call overwrites, so copy or log it first; that case is not safe to call
// from two threads at once.
const char* kelvoerror(int code);
