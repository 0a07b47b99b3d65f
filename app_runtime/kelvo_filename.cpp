// Logical to physical file names (link files the client leaves in the slot)
// and the project directory of a project URL.
#include <cstdio>
#include <cstring>
#include <string>

#include "error.h"
#include "filesys.h"
#include "kelvo_api.h"
#include "parse.h"
#include "util.h"

namespace {

// The path a link file names on its first line, or false when path is a
// symbolic link, cannot be opened, is no regular file (a FIFO would block the
// open) or holds no soft_link element.
bool read_soft_link(const char* path, char* out, int len) {
    if (is_symlink(path)) return false;
    FILE* f = kelvo_fopen_regular(path);
    if (!f) return false;
    char line[512];
    bool found = false;
    if (fgets(line, sizeof line, f) && strstr(line, "<soft_link>")) {
        found = parse_str(line, "<soft_link>", out, len);
    }
    fclose(f);
    return found;
}

}  // namespace

int kelvo_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name) return ERR_NULL;
    snprintf(physical_name, len, "%s", virtual_name);
    char buf[1024];
    if (read_soft_link(virtual_name, buf, sizeof buf)) {
        snprintf(physical_name, len, "%s", buf);
    }
    return 0;
}

int kelvo_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    physical_name = virtual_name;
    char buf[1024];
    if (read_soft_link(virtual_name, buf, sizeof buf)) physical_name = buf;
    return 0;
}

void url_to_project_dir(const char* url, char* dir, int dirsize) {
    char buf[1024];
    escape_project_url(url, buf, sizeof buf);
    snprintf(dir, dirsize, "%s/%s", "projects", buf);
}
