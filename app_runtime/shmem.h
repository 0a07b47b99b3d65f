// Creating, attaching and releasing the client's shared block, as a shared
// file mapping or as a System V segment.
//
// Every function returns 0 or a negative error code of error.h; a pointer
// out-parameter is set to null first and filled only on success. The
// application only attaches (attach_shmem_mmap, attach_shmem); creating,
// detaching and destroying are the client's side of the same protocol. A
// mapping or attachment is not owned by any object: it lasts until it is
// detached or the process ends. All functions are safe to call from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Maps the whole existing file at path shared and read-write and closes the
// descriptor. -144 (ERR_SHMGET) when the file cannot be opened or sized, is
// empty, or cannot be mapped; nothing is printed. When mapped_size is given
// it receives the size of the mapping in bytes.
int attach_shmem_mmap(const char* path, void** pp, size_t* mapped_size = nullptr);

// Opens or creates path (mode 0660), extends it to size bytes if shorter,
// and maps size bytes shared and read-write. Size 0 and every failure: -144.
int create_shmem_mmap(const char* path, size_t size, void** pp);

// Unmaps a mapping made by the two functions above; the munmap result.
int detach_shmem_mmap(void* p, size_t size);

// Mapped files are removed by their creator; returns 0.
int destroy_shmem_mmap(key_t key);

// Attaches the existing System V segment of key. Look-up fails: the system
// error after "shmget in attach_shmem" on standard error, -144. Attach
// fails: after "shmat", -146. When segment_size is given it receives the
// segment's size in bytes (0 if it cannot be read).
int attach_shmem(key_t key, void** pp, size_t* segment_size = nullptr);

// Creates (or opens) the segment of key with size bytes, group-writable if
// possible, else owner-only; gives it group gid when gid is nonzero; then
// attaches it. Failures print a labelled system error and return -144 (or
// -146 from the attach).
int create_shmem(key_t key, size_t size, gid_t gid, void** pp);

// Detaches an attached segment; the shmdt result.
int detach_shmem(void* p);

// Removes the segment of key; 0 when there is none. -145 when its status
// cannot be read or it cannot be removed (labelled system error printed).
int destroy_shmem(key_t key);

// One line on standard error with the segment's key, id, size and number of
// attachments; -144 and nothing printed when there is no segment.
int print_shmem_info(key_t key);
