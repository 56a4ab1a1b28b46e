/* A disk whose writes or reads of chosen byte ranges fail, as failing sectors do, for
 * scripts/node_failing_disk.py and scripts/node_db_bars.py.
 *
 * Serves one backing image file as the file "disk" of a FUSE mount; a loop device put on it is a
 * block device whose writes and reads reach this program. While faults are set, a write that
 * touches one of the write ranges fails with EIO and stores nothing, and a read that touches one
 * of the read ranges fails with EIO; every other call goes to the image. The control file
 * "faults" beside it takes one command per write:
 *
 *     fail START LENGTH [START LENGTH ...]        writes touching these byte ranges fail from now on
 *     failreads START LENGTH [START LENGTH ...]   reads touching these byte ranges fail from now on
 *     off                                       every write and read succeeds again
 *
 * and reads back "on" or "off" with the count of writes failed so far, then the same of reads. Run by hand as root (no
 * part of the suite); built and started by node_failing_disk.py:
 *
 *     cc -O2 -o failing_disk_fuse failing_disk_fuse.c $(pkg-config fuse3 --cflags --libs)
 *     failing_disk_fuse IMAGE MOUNT_POINT -f -s   (Debian's fuse3 and libfuse3-dev)
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_RANGES 4096

static int g_image = -1;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* One set of failing ranges: the writes' or the reads'. */
struct faults {
    int on;
    size_t count;
    uint64_t start[MAX_RANGES];
    uint64_t end[MAX_RANGES];
    uint64_t failed;
};
static struct faults g_writes;
static struct faults g_reads;

static int is_disk(const char* path) { return strcmp(path, "/disk") == 0; }
static int is_faults(const char* path) { return strcmp(path, "/faults") == 0; }

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (is_disk(path)) {
        struct stat image;
        if (fstat(g_image, &image) != 0) return -errno;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = image.st_size;
        st->st_blocks = image.st_blocks;
        return 0;
    }
    if (is_faults(path)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = 4096;
        return 0;
    }
    return -ENOENT;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "disk", NULL, 0, 0);
    fill(buf, "faults", NULL, 0, 0);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi)
{
    if (!is_disk(path) && !is_faults(path)) return -ENOENT;
    // No page cache of this mount: every write of the loop device reaches fs_write, and a read
    // after a failed write reads what the image holds.
    fi->direct_io = 1;
    return 0;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)fi;
    if (is_faults(path)) return 0;
    if (!is_disk(path)) return -ENOENT;
    return ftruncate(g_image, size) == 0 ? 0 : -errno;
}

static int fails(struct faults* set, uint64_t start, uint64_t end);

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    if (is_faults(path)) {
        char text[128];
        pthread_mutex_lock(&g_mutex);
        int n = snprintf(text, sizeof(text), "%s %zu ranges, %llu writes failed; %s %zu ranges, %llu reads failed\n",
                         g_writes.on ? "on" : "off", g_writes.count, (unsigned long long)g_writes.failed,
                         g_reads.on ? "on" : "off", g_reads.count, (unsigned long long)g_reads.failed);
        pthread_mutex_unlock(&g_mutex);
        if (offset >= n) return 0;
        if ((size_t)(n - offset) < size) size = (size_t)(n - offset);
        memcpy(buf, text + offset, size);
        return (int)size;
    }
    if (!is_disk(path)) return -ENOENT;
    if (fails(&g_reads, (uint64_t)offset, (uint64_t)offset + size)) return -EIO;
    ssize_t got = pread(g_image, buf, size, offset);
    return got < 0 ? -errno : (int)got;
}

/* Parses a command; 0 or -EINVAL. */
static int set_faults(const char* text, size_t size)
{
    char command[65536];
    if (size >= sizeof(command)) return -EINVAL;
    memcpy(command, text, size);
    command[size] = '\0';
    char* rest = NULL;
    const char* word = strtok_r(command, " \t\n", &rest);
    if (word == NULL) return -EINVAL;
    if (strcmp(word, "off") == 0) {
        pthread_mutex_lock(&g_mutex);
        g_writes.on = 0;
        g_reads.on = 0;
        pthread_mutex_unlock(&g_mutex);
        return 0;
    }
    struct faults* set = strcmp(word, "fail") == 0 ? &g_writes : strcmp(word, "failreads") == 0 ? &g_reads : NULL;
    if (set == NULL) return -EINVAL;
    uint64_t start[MAX_RANGES], end[MAX_RANGES];
    size_t count = 0;
    const char* a;
    while ((a = strtok_r(NULL, " \t\n", &rest)) != NULL) {
        const char* b = strtok_r(NULL, " \t\n", &rest);
        if (b == NULL || count == MAX_RANGES) return -EINVAL;
        start[count] = strtoull(a, NULL, 10);
        end[count] = start[count] + strtoull(b, NULL, 10);
        ++count;
    }
    pthread_mutex_lock(&g_mutex);
    memcpy(set->start, start, count * sizeof(start[0]));
    memcpy(set->end, end, count * sizeof(end[0]));
    set->count = count;
    set->on = 1;
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

/* Whether [start, end) touches one of the set's ranges while it is on; counts the hits. */
static int fails(struct faults* set, uint64_t start, uint64_t end)
{
    int hit = 0;
    pthread_mutex_lock(&g_mutex);
    for (size_t i = 0; set->on && !hit && i < set->count; ++i) hit = start < set->end[i] && set->start[i] < end;
    if (hit) ++set->failed;
    pthread_mutex_unlock(&g_mutex);
    return hit;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    if (is_faults(path)) {
        const int r = set_faults(buf, size);
        return r == 0 ? (int)size : r;
    }
    if (!is_disk(path)) return -ENOENT;
    if (fails(&g_writes, (uint64_t)offset, (uint64_t)offset + size)) return -EIO;
    ssize_t put = pwrite(g_image, buf, size, offset);
    return put < 0 ? -errno : (int)put;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)fi;
    if (!is_disk(path)) return 0;
    return (datasync ? fdatasync(g_image) : fsync(g_image)) == 0 ? 0 : -errno;
}

static int fs_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi)
{
    (void)fi;
    if (!is_disk(path)) return -EOPNOTSUPP;
    return fallocate(g_image, mode, offset, length) == 0 ? 0 : -errno;
}

static const struct fuse_operations OPERATIONS = {
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .truncate = fs_truncate,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .fallocate = fs_fallocate,
};

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s IMAGE MOUNT_POINT [FUSE options]\n", argv[0]);
        return 2;
    }
    g_image = open(argv[1], O_RDWR | O_CLOEXEC);
    if (g_image < 0) {
        perror(argv[1]);
        return 1;
    }
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &OPERATIONS, NULL);
}
