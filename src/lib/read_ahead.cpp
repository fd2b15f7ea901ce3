#include "lib/read_ahead.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quill {

namespace {

constexpr int piece = 256 * 1024;

// An open file of the default VFS, with what was read ahead of it. The default VFS's own file
// follows it in the same allocation.
struct File {
    sqlite3_file base; // first, as SQLite sees it
    sqlite3_file* real;
    bool main_db;
    char* ahead; // null until the first piece is read
    sqlite3_int64 ahead_at;
    int ahead_size;     // 0: nothing read ahead
    sqlite3_int64 next; // where a read that follows on from the last one starts
};

sqlite3_vfs* default_vfs = nullptr;
sqlite3_vfs shim{};

File* of(sqlite3_file* f) {
    return reinterpret_cast<File*>(f);
}
const sqlite3_io_methods& real(File* f) {
    return *f->real->pMethods;
}
// What may change the file's bytes, or what this connection may see of them, drops the piece.
void drop(File* f) {
    f->ahead_size = 0;
}

int x_close(sqlite3_file* f) {
    File* me = of(f);
    const int rc = real(me).xClose(me->real);
    sqlite3_free(me->ahead);
    me->ahead = nullptr;
    return rc;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 at) {
    File* me = of(f);
    const bool follows = at == me->next;
    me->next = at + amount;
    if (me->main_db) {
        if (me->ahead_size > 0 && at >= me->ahead_at && at + amount <= me->ahead_at + me->ahead_size) {
            std::memcpy(out, me->ahead + (at - me->ahead_at), static_cast<size_t>(amount));
            return SQLITE_OK;
        }
        sqlite3_int64 size = 0;
        // Only whole pieces the file holds: a short read goes to the default VFS as asked, which
        // reports it as it always does.
        if (follows && amount < piece && real(me).xFileSize(me->real, &size) == SQLITE_OK &&
            size - at >= amount) {
            if (!me->ahead) me->ahead = static_cast<char*>(sqlite3_malloc(piece));
            if (me->ahead) {
                const int want = static_cast<int>(std::min<sqlite3_int64>(piece, size - at));
                if (real(me).xRead(me->real, me->ahead, want, at) == SQLITE_OK) {
                    me->ahead_at = at;
                    me->ahead_size = want;
                    std::memcpy(out, me->ahead, static_cast<size_t>(amount));
                    return SQLITE_OK;
                }
                drop(me);
            }
        }
    }
    return real(me).xRead(me->real, out, amount, at);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
    drop(of(f));
    return real(of(f)).xWrite(of(f)->real, data, amount, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    drop(of(f));
    return real(of(f)).xTruncate(of(f)->real, size);
}
int x_sync(sqlite3_file* f, int flags) {
    return real(of(f)).xSync(of(f)->real, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(of(f)).xFileSize(of(f)->real, size);
}
int x_lock(sqlite3_file* f, int level) {
    drop(of(f));
    return real(of(f)).xLock(of(f)->real, level);
}
int x_unlock(sqlite3_file* f, int level) {
    drop(of(f));
    return real(of(f)).xUnlock(of(f)->real, level);
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
    return real(of(f)).xCheckReservedLock(of(f)->real, out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    drop(of(f));
    return real(of(f)).xFileControl(of(f)->real, op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real(of(f)).xSectorSize(of(f)->real);
}
int x_device_characteristics(sqlite3_file* f) {
    return real(of(f)).xDeviceCharacteristics(of(f)->real);
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    if (real(of(f)).iVersion < 2) return SQLITE_IOERR;
    return real(of(f)).xShmMap(of(f)->real, region, size, extend, out);
}
// A read transaction in WAL mode begins and ends here, not with a lock of the file.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    drop(of(f));
    if (real(of(f)).iVersion < 2) return SQLITE_IOERR;
    return real(of(f)).xShmLock(of(f)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    drop(of(f));
    if (real(of(f)).iVersion >= 2) real(of(f)).xShmBarrier(of(f)->real);
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    if (real(of(f)).iVersion < 2) return SQLITE_OK;
    return real(of(f)).xShmUnmap(of(f)->real, delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
    *out = nullptr;
    if (real(of(f)).iVersion < 3) return SQLITE_OK;
    return real(of(f)).xFetch(of(f)->real, at, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    if (real(of(f)).iVersion < 3) return SQLITE_OK;
    return real(of(f)).xUnfetch(of(f)->real, at, p);
}

const sqlite3_io_methods methods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* me = of(f);
    std::memset(me, 0, sizeof(File));
    me->real = reinterpret_cast<sqlite3_file*>(me + 1);
    const int rc = default_vfs->xOpen(default_vfs, name, me->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite closes a file whose open failed only when its methods are set.
        if (me->real->pMethods) me->real->pMethods->xClose(me->real);
        me->base.pMethods = nullptr;
        return rc;
    }
    me->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    me->next = -1;
    me->base.pMethods = &methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return default_vfs->xDelete(default_vfs, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return default_vfs->xAccess(default_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return default_vfs->xFullPathname(default_vfs, name, size, out);
}
int x_randomness(sqlite3_vfs*, int size, char* out) {
    return default_vfs->xRandomness(default_vfs, size, out);
}
int x_sleep(sqlite3_vfs*, int microseconds) {
    return default_vfs->xSleep(default_vfs, microseconds);
}
int x_current_time(sqlite3_vfs*, double* out) {
    return default_vfs->xCurrentTime(default_vfs, out);
}
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
    return default_vfs->xGetLastError(default_vfs, size, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return default_vfs->xCurrentTimeInt64(default_vfs, out);
}

} // namespace

const char* read_ahead_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        default_vfs = sqlite3_vfs_find(nullptr);
        shim = *default_vfs; // what is not forwarded below (loading extensions, system calls) is its own
        shim.pNext = nullptr;
        shim.zName = "quill-read-ahead";
        shim.szOsFile = static_cast<int>(sizeof(File)) + default_vfs->szOsFile;
        shim.xOpen = x_open;
        shim.xDelete = x_delete;
        shim.xAccess = x_access;
        shim.xFullPathname = x_full_pathname;
        shim.xRandomness = x_randomness;
        shim.xSleep = x_sleep;
        shim.xCurrentTime = x_current_time;
        shim.xGetLastError = x_get_last_error;
        if (shim.iVersion >= 2) shim.xCurrentTimeInt64 = x_current_time_int64;
        sqlite3_vfs_register(&shim, 0);
    });
    return shim.zName;
}

} // namespace quill
