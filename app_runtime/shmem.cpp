// Shared file mappings and System V segments for the client's block.
#include "shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "error.h"

int attach_shmem_mmap(const char* path, void** pp, size_t* mapped_size) {
    *pp = nullptr;
    if (mapped_size) *mapped_size = 0;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // mmap refuses a length of 0, so an empty file is turned away here; the check also keeps the
    // cast to size_t from seeing a negative size.
    if (fstat(fd, &sb) != 0 || sb.st_size <= 0) {
        close(fd);
        return ERR_SHMGET;
    }
    size_t size = static_cast<size_t>(sb.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps its own reference to the file, so it outlives the descriptor.
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    if (mapped_size) *mapped_size = size;
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    // Also keeps size - 1 below from wrapping round.
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // Touching a mapped page that lies wholly beyond the end of the file raises SIGBUS, so the
    // file must be long enough first. For size 8192 and an empty file, one byte written at offset
    // 8191 makes it 8192 bytes long, and the gap reads as zeros. A longer file keeps its length
    // and contents.
    if (static_cast<size_t>(sb.st_size) < size) {
        char zero = 0;
        if (lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

int destroy_shmem_mmap(key_t) {
    return 0;
}

int attach_shmem(key_t key, void** pp, size_t* segment_size) {
    *pp = nullptr;
    if (segment_size) *segment_size = 0;
    // Without IPC_CREAT this only looks the segment up, and size 0 accepts one of any size.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat signals failure with the address -1, not with null.
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    if (segment_size) {
        struct shmid_ds ds;
        // A failed status call leaves the size at 0 but does not undo the attachment, which still
        // counts as success.
        if (shmctl(id, IPC_STAT, &ds) == 0) *segment_size = ds.shm_segsz;
    }
    *pp = p;
    return 0;
}

int create_shmem(key_t key, size_t size, gid_t gid, void** pp) {
    *pp = nullptr;
    int id = shmget(key, size, IPC_CREAT | 0660);
    // If this second try fails too, the error printed below is the one it left.
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", static_cast<int>(size));
        return ERR_SHMGET;
    }
    if (gid) {
        // IPC_SET takes owner, group and mode together from the structure, so the current values
        // are read first and only the group is replaced.
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        ds.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &ds) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // Removal only marks the segment while processes are attached; their attachments stay usable,
    // and it goes away with the last detach.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
            id, static_cast<int>(ds.shm_segsz), static_cast<int>(ds.shm_nattch));
    return 0;
}
