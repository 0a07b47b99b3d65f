// The fixed texts of the library's error codes; see error.h.
#include "error.h"

#include <cstdio>

// Maps a numeric error code to its text through one switch. Each case returns a string literal,
// which lasts for the whole run, so those pointers can be kept and must not be freed. A code with
// no case drops out of the switch and is formatted as a number into the static buffer, so the
// result is never null. The texts carry no errno or path; a caller that wants those must report
// them itself.
const char* kelvoerror(int code) {
    // Shared by every caller with a code outside the table; the text lives
    // until the next such call.
    static char unknown[128];
    // The labels are bare numbers that have to agree with the enum in error.h, and the compiler
    // doesn't compare the two. A code added only to the enum still compiles but reads as "Error
    // <code>" here. A number used twice in this switch is rejected at compile time.
    switch (code) {
        case 0:
            return "Success";
        // Only these HTTP statuses have a text. Others fall through to the generic form: 200 gives
        // "Error 200" rather than "Success", and 505 gives "Error 505".
        case 404:
            return "HTTP file not found";
        case 407:
            return "HTTP proxy authentication failure";
        case 416:
            return "HTTP range request error";
        case 500:
            return "HTTP internal server error";
        case 501:
            return "HTTP not implemented";
        case 502:
            return "HTTP bad gateway";
        case 503:
            return "HTTP service unavailable";
        case 504:
            return "HTTP gateway timeout";
        case -100:
            return "select() failed";
        case -101:
            return "malloc() failed";
        case -102:
            return "read() failed";
        case -103:
            return "write() failed";
        case -104:
            return "fread() failed";
        case -105:
            return "fwrite() failed";
        case -106:
            return "system I/O error";
        case -107:
            return "connect() failed";
        // kelvo_copy returns this code whether the source or the destination could not be opened,
        // so the text alone doesn't tell which.
        case -108:
            return "fopen() failed";
        case -109:
            return "rename() failed";
        // kelvo_delete_file gives this only after retrying for more than 5 seconds, and leaves the
        // path in kelvo_failed_file.
        case -110:
            return "unlink() failed";
        case -111:
            return "opendir() failed";
        case -112:
            return "unexpected XML tag or syntax";
        case -113:
            return "can't resolve hostname";
        case -114:
            return "file download timed out";
        case -115:
            return "file upload timed out";
        case -116:
            return "unexpected null pointer";
        case -117:
            return "unexpected negative value";
        // Also the answer of kelvo_make_dirs when the two path lengths together reach
        // KELVO_PATH_LEN; it is returned before any directory is made.
        case -118:
            return "buffer overflow";
        case -119:
            return "md5 checksum failed for file";
        case -120:
            return "RSA key check failed for file";
        case -121:
            return "open() failed";
        case -122:
            return "dup() failed";
        case -123:
            return "no signature";
        case -124:
            return "thread failure";
        case -125:
            return "caught signal";
        case -126:
            return "bad file format";
        case -127:
            return "transient upload error";
        case -128:
            return "permanent upload error";
        case -129:
            return "user preferences say can't start work";
        case -130:
            return "already attached to project";
        case -131:
            return "file size too big";
        case -132:
            return "getrusage() failed";
        case -133:
            return "benchmark failed";
        case -134:
            return "hex format key data bad";
        case -136:
            return "no database rows found in lookup/enumerate";
        case -137:
            return "database lookup not unique";
        case -138:
            return "can't connect to database";
        case -139:
            return "gets()/fgets() failedj";
        case -140:
            return "scanf()/fscanf() failed";
        // dir_scan returns this at the ordinary end of a directory as well as on a read error, so
        // its callers use it to stop looping and don't report it.
        case -143:
            return "readdir() failed";
        case -144:
            return "shmget() failed";
        case -145:
            return "shmctl() failed";
        case -146:
            return "shmat() failed";
        case -147:
            return "fork() failed";
        case -148:
            return "exec() failed";
        case -149:
            return "process didn't exit";
        case -150:
            return "system call not implemented";
        case -151:
            return "gethostname() failed";
        case -152:
            return "netopen() failed";
        case -153:
            return "socket() failed";
        // FILE_LOCK::lock returns this when the lock is refused, which includes the case of
        // another process holding it. The request doesn't wait.
        case -154:
            return "fcntl() failed";
        case -155:
            return "authentication error";
        case -156:
            return "scheduler shared memory contents bad";
        case -157:
            return "async select() failed";
        case -158:
            return "bad result state";
        case -159:
            return "can't init database";
        case -160:
            return "state files have redundant entries";
        // file_size returns this for every failed stat, so a path that exists but can't be
        // reached, for example for lack of permission, reads the same way.
        case -161:
            return "not found";
        case -162:
            return "no exit status in scheduler request";
        case -163:
            return "file missing";
        case -164:
            return "kill() or TerminateProcess() failed";
        case -165:
            return "semget() failed";
        case -166:
            return "semctl() failed";
        case -167:
            return "semop() failed";
        case -168:
            return "ftok() failed";
        case -169:
            return "SOCKS: unknown error";
        case -170:
            return "SOCKS: request failed";
        case -171:
            return "SOCKS: bad user password";
        case -172:
            return "SOCKS: unknown server version";
        case -173:
            return "SOCKS: unsupported";
        case -174:
            return "SOCKS: can't reach host";
        case -175:
            return "SOCKS: connection refused";
        case -176:
            return "timer init";
        case -178:
            return "invalid parameter";
        case -179:
            return "signal op";
        case -180:
            return "bind() failed";
        case -181:
            return "listen() failed";
        case -182:
            return "timeout";
        case -183:
            return "project down";
        case -184:
            return "transient HTTP error";
        case -185:
            return "result start failed";
        case -186:
            return "result download failed";
        case -187:
            return "result upload failed";
        case -189:
            return "invalid URL";
        case -190:
            return "bad major version";
        case -191:
            return "no option";
        // An existing directory is success for kelvo_mkdir. A symbolic link to a directory is not,
        // because its test doesn't follow links and mkdir then fails on the existing name.
        case -192:
            return "mkdir() failed";
        case -193:
            return "invalid event";
        case -194:
            return "already running";
        case -195:
            return "no app version";
        case -196:
            return "user already did result for this workunit";
        case -197:
            return "result aborted via GUI";
        case -198:
            return "insufficient resources";
        case -199:
            return "retry";
        case -200:
            return "wrong size";
        case -201:
            return "user permission";
        case -202:
            return "can't get shared mem segment name";
        case -203:
            return "no available network connection";
        case -204:
            return "operation in progress";
        case -205:
            return "bad email address";
        case -206:
            return "bad password";
        case -208:
            return "account creation disabled";
        case -209:
            return "Couldn't start master page download";
        case -210:
            return "Couldn't download master page";
        case -211:
            return "Couldn't parse master page";
        case -212:
            return "Invalid account key";
        case -213:
            return "Couldn't write account file";
        case -216:
            return "fflush() failed";
        case -217:
            return "fsync() failed";
        case -218:
            return "truncate() failed";
        case -222:
            return "getgrnam() failed";
        case -223:
            return "chown() failed";
        case -224:
            return "permanent HTTP error";
        case -225:
            return "file name is empty or has '..'";
        case -226:
            return "application exited too many times";
        case -227:
            return "rmdir() failed";
        case -229:
            return "symlink() failed";
        case -230:
            return "DB connection lost during enumeration";
        case -231:
            return "encryption error";
        case -232:
            return "job was aborted on client exit";
        case -235:
            return "a /proc entry was not parsed correctly";
        case -237:
            return "pipe() failed";
    }
    // Reached only when no case matched, since every case returns. That covers gaps inside the
    // negative range as well as codes beyond it: -236, which get_filesystem_info returns, becomes
    // "Error -236", and the -1 of kelvo_touch_file becomes "Error -1". With a 32-bit int the
    // longest result is "Error -2147483648", 17 characters and the terminator, well within the 128
    // bytes.
    snprintf(unknown, sizeof(unknown), "Error %d", code);
    // The same address every time, so two such results can't be held side by side: after codes
    // -135 and -1, both pointers read "Error -1".
    return unknown;
}
