// The file-system object, open files and directory searches over the platform's file calls, with the
// handle table that counts what is open, and the process-wide instance behind fs::GetFS.
#include "core/fsapi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Flavour.h"
#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "platform/SysError.h"

namespace fs {

namespace {

// The holder that guards the creation of the file-system object. Zero-initialised static storage, usable
// before static initialisation reaches it.
StaticMutexHolder g_fsHolder;
// The object, published once it is complete; never deleted.
std::atomic<implFS*> g_fsInstance{nullptr};

// The last error of IFS calls, per calling thread, so that a thread reads the code of its own last call.
thread_local unsigned t_fsLastError = 0;

// Keeps the holder alive for this source file's own use.
FSLifetime s_fsLifetime;

// Reports an inconsistency in the debug library; results are never changed by it.
void DebugReport(const char* what) {
    // Goes to stderr and returns, so callers still have to handle the bad state themselves.
    if (subm::IsDebugLibrary()) std::fprintf(stderr, "fs: debug assertion: %s\n", what);
}

std::string ToUtf8(const wchar_t* path) {
    // A null path becomes an empty string, so the platform layer gets a real string and reports
    // its own error for it.
    return path != nullptr ? WideToUtf8(path) : std::string();
}

std::wstring ToWide(const char* path) {
    return path != nullptr ? Utf8ToWide(path) : std::wstring();
}

// Stores the code for this thread and turns it into the bool that the path functions return; 0 is
// success.
bool SetFsResult(unsigned code) {
    t_fsLastError = code;
    return code == 0;
}

// The description's FileAttr bits from the system's attribute bits; bits without a FileAttr are dropped.
unsigned ToFileAttr(unsigned system) {
    struct Pair {
        unsigned system;
        unsigned attr;
    };
    // Pairs the two numberings bit by bit. For example, system bits 0x21 match the rows 0x1 and
    // 0x20 and give ReadOnly and Archive, while 0x80 has no row and adds nothing.
    static constexpr Pair kTable[] = {
        {0x1, FileAttr::ReadOnly},
        {0x4, FileAttr::System},
        {0x2, FileAttr::Hidden},
        {0x20, FileAttr::Archive},
        {0x100, FileAttr::Temporary},
        {0x800, FileAttr::Compressed},
        {0x4000, FileAttr::Encrypted},
        {0x200, FileAttr::Sparse},
        {0x400, FileAttr::ReparsePoint},
        {0x1000, FileAttr::Offline},
        {0x2000, FileAttr::NotContentIndexed},
        {0x10, FileAttr::Directory},
        {0x40, FileAttr::Device},
    };
    unsigned attr = 0;
    for (const Pair& p : kTable)
        if (system & p.system) attr |= p.attr;
    return attr;
}

// The system's attribute bits for a new file from the FileAttr bits 0x1-0x10 given to Open.
unsigned ToSystemCreateAttributes(unsigned attributes) {
    // No requested attributes means a normal file, which has a system bit of its own, so 0 is not
    // passed on as it is.
    if (attributes == 0) return plat::kAttrNormal;
    unsigned system = 0;
    if (attributes & FileAttr::ReadOnly) system |= plat::kAttrReadOnly;
    if (attributes & FileAttr::System) system |= plat::kAttrSystem;
    if (attributes & FileAttr::Hidden) system |= plat::kAttrHidden;
    if (attributes & FileAttr::Archive) system |= plat::kAttrArchive;
    if (attributes & FileAttr::Temporary) system |= plat::kAttrTemporary;
    return system;
}

// Fills a wide description from a platform entry. False (no-Unicode-translation) when the name is not
// valid UTF-8; the description is then untouched.
unsigned FillDescription(const plat::DirEntry& entry, FileDescription& out) {
    std::wstring name = Utf8ToWide(entry.name);
    // An empty result from a name that was not empty is how a failed conversion shows. The test
    // comes before the first write to out, which keeps the description untouched on failure.
    if (name.empty() && !entry.name.empty()) return os::ErrorNoUnicodeTranslation;
    out.size = entry.size;
    out.creationTime = FileTimeToTimeSpec(entry.times.creation);
    out.lastAccessTime = FileTimeToTimeSpec(entry.times.access);
    out.lastWriteTime = FileTimeToTimeSpec(entry.times.write);
    out.attributes = ToFileAttr(entry.attributes);
    // Longer names are cut to leave room for the terminator. The rest of the array is then filled
    // with zeros, so no characters of an earlier entry remain behind a shorter name.
    const size_t n = name.size() < kFileDescriptionNameSize - 1 ? name.size() : kFileDescriptionNameSize - 1;
    std::wmemcpy(out.name, name.data(), n);
    std::wmemset(out.name + n, L'\0', kFileDescriptionNameSize - n);
    return 0;
}

}  // namespace

// Copies the shared header fields as one base-class assignment and converts only the name. UTF-8
// may need more units than the wide name, so a name that fitted before can still need cutting
// here.
void CopyDescription(const FileDescription& from, FileDescriptionA& to) {
    static_cast<FileDescriptionHeader&>(to) = static_cast<const FileDescriptionHeader&>(from);
    // The bounded length keeps the read inside the array even if the name has no terminator.
    std::wstring wide(from.name, wcsnlen(from.name, kFileDescriptionNameSize));
    std::string name = WideToUtf8(wide);
    size_t n = name.size();
    if (n > kFileDescriptionNameSize - 1) {
        // Cut at a character boundary: never leave the first bytes of a multi-byte sequence behind.
        n = kFileDescriptionNameSize - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(to.name, name.data(), n);
    std::memset(to.name + n, 0, kFileDescriptionNameSize - n);
}

// ---- handle table ----

OsFileHandle::OsFileHandle(implFS* owner) noexcept : owner_(owner) {
    // Registration can fail for lack of memory, and a constructor marked noexcept cannot report
    // that by throwing. Open and FindFirst therefore check IsRegistered on each new object.
    if (owner_ != nullptr) index_ = owner_->Register(this);
}

OsFileHandle::~OsFileHandle() {
    // Runs after the derived destructor has closed its handle, so the slot is given back last.
    if (owner_ != nullptr && IsRegistered()) owner_->Unregister(index_);
}

// Finds a slot for the object and returns its index, which stays valid until Unregister because
// slots are cleared, not erased. The search goes round the table from the hint and appends only
// when no slot is free.
uint64_t implFS::Register(OsFileHandle* object) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t n = handles_.size();
    if (hint_ >= n) hint_ = 0;
    // Fewer objects than slots means that at least one slot is free. With 4 slots, hint 3 and only
    // slot 1 free, the search visits 3, 0 and 1. A full table skips the walk altogether.
    if (count_ < n) {
        uint64_t slot = hint_;
        do {
            if (handles_[slot] == nullptr) {
                handles_[slot] = object;
                hint_ = slot;
                ++count_;
                return hint_;
            }
            slot = slot + 1 < n ? slot + 1 : 0;
        } while (slot != hint_);
        DebugReport("handle table: free slot counted but not found");
    }
    // push_back may throw, and an exception leaving this noexcept function would end the process,
    // so it becomes kNotRegistered instead.
    try {
        handles_.push_back(object);
    } catch (...) {
        return OsFileHandle::kNotRegistered;
    }
    // The old size n is the index of the element just appended.
    hint_ = n;
    ++count_;
    return hint_;
}

void implFS::Unregister(uint64_t index) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t n = handles_.size();
    // A bad index or an empty slot is reported and ignored, so count_ drops only when a slot
    // really changes from used to free.
    if (index >= n) {
        DebugReport("handle table: index out of range at unregistration");
        return;
    }
    if (handles_[index] == nullptr) {
        DebugReport("handle table: slot already free at unregistration");
        return;
    }
    // The slot is emptied in place. Erasing it would shift later entries and make the indices held
    // by other objects wrong.
    handles_[index] = nullptr;
    --count_;
    if (index == hint_) return;
    // Keep the hint when it is a free slot inside the table and the freed slot lies at most half the table
    // ahead of it; otherwise start the next search at the freed slot.
    bool keep = false;
    if (hint_ < n && handles_[hint_] == nullptr) {
        // Distance from the hint forward to the freed slot, wrapping at the end. With 8 slots and
        // a free hint at 6, freeing slot 1 gives 8 - 6 + 1 = 3, within 4, and the hint stays;
        // freeing slot 3 gives 5 and moves the hint to 3.
        const uint64_t distance = index >= hint_ ? index - hint_ : n - hint_ + index;
        keep = distance <= n / 2;
    }
    if (!keep) hint_ = index;
}

unsigned implFS::GetOpenCount() const {
    // The count changes under the same mutex, so even this plain read takes the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

size_t implFS::GetTableSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
}

uint64_t implFS::GetHint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hint_;
}

// ---- files ----

implFile::implFile(implFS* owner, plat::FileHandle handle) noexcept : OsFileHandle(owner), handle_(handle) {}

// Owners are expected to call Close first, as FilePtr::Reset does. This path only keeps a
// forgotten handle from leaking and reports it in the debug library.
implFile::~implFile() {
    if (handle_ != plat::kInvalidFile) {
        DebugReport("a file was deleted while still open");
        Close();
    }
}

void implFile::Close() {
    // Makes a second Close harmless, which the destructor and the error paths in Open rely on.
    if (handle_ == plat::kInvalidFile) return;
    plat::FileClose(handle_);
    handle_ = plat::kInvalidFile;
    // Closing wipes the stored error, so a caller that wants the code must fetch it before.
    lastError_ = 0;
}

bool implFile::Read(void* buffer, unsigned size, unsigned* done) {
    if (done != nullptr) *done = 0;
    size_t got = 0;
    const unsigned err = plat::FileRead(handle_, buffer, size, got);
    // The count is stored whether or not the call failed, so a caller can see what was moved
    // before an error.
    if (done != nullptr) *done = static_cast<unsigned>(got);
    return Result(err);
}

bool implFile::Write(const void* data, unsigned size, unsigned* done) {
    if (done != nullptr) *done = 0;
    size_t put = 0;
    const unsigned err = plat::FileWrite(handle_, data, size, put);
    if (done != nullptr) *done = static_cast<unsigned>(put);
    return Result(err);
}

// Moves the shared file position, reads, and moves it back if asked. These are separate calls
// without a lock, so threads that share one file object must arrange their own exclusion. The
// position must fit into int64_t.
bool implFile::ReadAt(uint64_t position, void* buffer, unsigned size, unsigned* done, bool restore) {
    if (done != nullptr) *done = 0;
    uint64_t saved = 0;
    if (restore && !Tell(&saved)) return false;
    if (!Seek(static_cast<int64_t>(position), SeekMethod::Begin)) return false;
    if (!Read(buffer, size, done)) return false;
    // If only this last seek fails the result is false although the data was read, and done still
    // holds the count. After a failed read the old position is not restored.
    if (restore && !Seek(static_cast<int64_t>(saved), SeekMethod::Begin)) return false;
    return true;
}

// Same sequence as ReadAt, with the same rules for position, restore and sharing between threads.
bool implFile::WriteAt(uint64_t position, const void* data, unsigned size, unsigned* done, bool restore) {
    if (done != nullptr) *done = 0;
    uint64_t saved = 0;
    if (restore && !Tell(&saved)) return false;
    if (!Seek(static_cast<int64_t>(position), SeekMethod::Begin)) return false;
    if (!Write(data, size, done)) return false;
    if (restore && !Seek(static_cast<int64_t>(saved), SeekMethod::Begin)) return false;
    return true;
}

bool implFile::Flush() {
    return Result(plat::FileFlush(handle_));
}

bool implFile::Seek(int64_t distance, unsigned method, uint64_t* newPosition) {
    // UINT64_MAX stands for an unknown position and is replaced only on success, so a failed call
    // never leaves an old value in the output.
    if (newPosition != nullptr) *newPosition = UINT64_MAX;
    uint64_t pos = UINT64_MAX;
    const unsigned err = plat::FileSeek(handle_, distance, method, pos);
    if (err == 0 && newPosition != nullptr) *newPosition = pos;
    return Result(err);
}

bool implFile::Seek(int64_t distance, unsigned method) {
    return Seek(distance, method, nullptr);
}

bool implFile::Tell(uint64_t* position) {
    // Moving by 0 from the current position changes nothing and yields where the file stands.
    return Seek(0, SeekMethod::Current, position);
}

bool implFile::GetSize(uint64_t* size) {
    uint64_t value = UINT64_MAX;
    const unsigned err = plat::FileGetSize(handle_, value);
    // The output is written on failure too, as UINT64_MAX, so a size of 0 can only mean an empty
    // file.
    if (size != nullptr) *size = err == 0 ? value : UINT64_MAX;
    return Result(err);
}

bool implFile::SetEndOfFile() {
    return Result(plat::FileSetEnd(handle_));
}

bool implFile::Lock(bool exclusive) {
    // Differs from TryLock only in the last argument to the platform call, true here and false
    // there.
    return Result(plat::FileLock(handle_, exclusive, true));
}

bool implFile::TryLock(bool exclusive) {
    return Result(plat::FileLock(handle_, exclusive, false));
}

bool implFile::Unlock() {
    return Result(plat::FileUnlock(handle_));
}

uint64_t implFile::GetWriteFileTime() {
    // Returns 0 for a closed file and for a failed query alike, and does not record an error in
    // the object.
    if (handle_ == plat::kInvalidFile) return 0;
    plat::FileTimes times;
    if (plat::FileGetTimes(handle_, times) != 0) return 0;
    return times.write;
}

TimeSpec implFile::GetWriteTime() {
    return FileTimeToTimeSpec(GetWriteFileTime());
}

// Each output may be null. Nothing is written unless the query succeeds, and as in
// GetWriteFileTime a failure leaves the stored error as it was.
bool implFile::GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) {
    if (handle_ == plat::kInvalidFile) return false;
    plat::FileTimes times;
    if (plat::FileGetTimes(handle_, times) != 0) return false;
    if (creation != nullptr) *creation = times.creation;
    if (access != nullptr) *access = times.access;
    if (write != nullptr) *write = times.write;
    return true;
}

bool implFile::GetTimes(TimeSpec* creation, TimeSpec* access, TimeSpec* write) {
    // Local values are passed for all three times, so the caller's null pointers matter only in
    // the conversions below.
    uint64_t c = 0, a = 0, w = 0;
    if (!GetFileTimes(&c, &a, &w)) return false;
    if (creation != nullptr) *creation = FileTimeToTimeSpec(c);
    if (access != nullptr) *access = FileTimeToTimeSpec(a);
    if (write != nullptr) *write = FileTimeToTimeSpec(w);
    return true;
}

// ---- directory searches ----

implFileFinder::implFileFinder(implFS* owner, plat::DirSearch* search, std::wstring pattern) noexcept
    : OsFileHandle(owner), search_(search), pattern_(std::move(pattern)) {}

// Same pattern as the file destructor: closing here is the fallback for an owner that did not call
// Close.
implFileFinder::~implFileFinder() {
    if (search_ != nullptr) {
        DebugReport("a directory search was deleted while still open");
        Close();
    }
}

void implFileFinder::Close() {
    if (search_ == nullptr) return;
    plat::DirSearchClose(search_);
    search_ = nullptr;
    lastError_ = 0;
}

// Advances the search and converts the entry found. On false the caller's description is
// unchanged; passing null steps over an entry without copying it.
bool implFileFinder::FindNext(FileDescription* next) {
    plat::DirEntry entry;
    unsigned err = plat::DirSearchNext(search_, entry);
    if (err == 0) {
        FileDescription description;
        // A name that cannot be converted also makes the call return false, so false alone does
        // not prove the end of the directory. The stored error tells the cases apart.
        err = FillDescription(entry, description);
        if (err == 0 && next != nullptr) *next = description;
    }
    lastError_ = err;
    return err == 0;
}

bool implFileFinder::FindNext(FileDescriptionA* next) {
    FileDescription wide;
    if (!FindNext(&wide)) return false;
    if (next != nullptr) CopyDescription(wide, *next);
    return true;
}

// ---- the file-system object ----

bool implFS::DeleteFile(const char* path) {
    // The narrow forms take UTF-8, convert it and call the wide form, which alone sets the
    // thread's error code.
    return DeleteFile(ToWide(path).c_str());
}

bool implFS::DeleteFile(const wchar_t* path) {
    t_fsLastError = 0;
    return SetFsResult(plat::FileDelete(ToUtf8(path).c_str()));
}

bool implFS::CopyFile(const wchar_t* src, const wchar_t* dst, bool failIfExists) {
    t_fsLastError = 0;
    return SetFsResult(plat::FileCopy(ToUtf8(src).c_str(), ToUtf8(dst).c_str(), failIfExists));
}

bool implFS::MoveFile(const char* src, const char* dst, unsigned flags) {
    return MoveFile(ToWide(src).c_str(), ToWide(dst).c_str(), flags);
}

bool implFS::MoveFile(const wchar_t* src, const wchar_t* dst, unsigned flags) {
    t_fsLastError = 0;
    // The flags are translated one by one, so bits in flags that are not listed here do not reach
    // the platform call.
    unsigned system = 0;
    if (flags & MoveFlags::CopyAllowed) system |= plat::kMoveCopyAllowed;
    if (flags & MoveFlags::ReplaceExisting) system |= plat::kMoveReplaceExisting;
    if (flags & MoveFlags::WriteThrough) system |= plat::kMoveWriteThrough;
    if (flags & MoveFlags::DelayUntilReboot) system |= plat::kMoveDelayUntilReboot;
    return SetFsResult(plat::FileMove(ToUtf8(src).c_str(), ToUtf8(dst).c_str(), system));
}

bool implFS::CreateDirectory(const char* path) {
    return CreateDirectory(ToWide(path).c_str());
}

bool implFS::CreateDirectory(const wchar_t* path) {
    t_fsLastError = 0;
    return SetFsResult(plat::DirCreate(ToUtf8(path).c_str()));
}

bool implFS::RemoveDirectory(const char* path) {
    return RemoveDirectory(ToWide(path).c_str());
}

bool implFS::RemoveDirectory(const wchar_t* path) {
    t_fsLastError = 0;
    return SetFsResult(plat::DirRemove(ToUtf8(path).c_str()));
}

bool implFS::SetFileAttributes(const char* path, unsigned attributes) {
    return SetFileAttributes(ToWide(path).c_str(), attributes);
}

bool implFS::SetFileAttributes(const wchar_t* path, unsigned attributes) {
    t_fsLastError = 0;
    // The bits go to the platform unchanged, without the FileAttr translation that Open applies to
    // its attributes.
    return SetFsResult(plat::FileSetAttributes(ToUtf8(path).c_str(), attributes));
}

unsigned implFS::GetFileAttributes(const char* path) {
    return GetFileAttributes(ToWide(path).c_str());
}

unsigned implFS::GetFileAttributes(const wchar_t* path) {
    t_fsLastError = 0;
    unsigned attributes = 0xFFFFFFFFu;
    // All bits set marks failure, since 0 could be taken for an empty set of attributes. On
    // success the system's own bits are returned, not FileAttr values.
    if (!SetFsResult(plat::FileGetAttributes(ToUtf8(path).c_str(), attributes))) return 0xFFFFFFFFu;
    return attributes;
}

unsigned implFS::GetLastError() {
    // Covers path operations and failed opens or searches. Errors of an open file are kept in the
    // file object instead.
    return t_fsLastError;
}

IFile* implFS::Open(const char* path, unsigned mode, unsigned attributes) {
    // The same test as in the wide form, made before the path is converted for nothing.
    if ((mode & OpenMode::AccessMask) == 0) return nullptr;
    return Open(ToWide(path).c_str(), mode, attributes);
}

IFile* implFS::Open(const wchar_t* path, unsigned mode, unsigned attributes) {
    const unsigned access = mode & OpenMode::AccessMask;
    if (access == 0) return nullptr;  // the last error keeps its value

    plat::FileDisposition disposition = plat::FileDisposition::OpenExisting;
    // Read-only access always opens an existing file, whatever creation bits are set. With write
    // access MustExist is tested first and so wins over CreateNew: Empty alone gives CreateAlways,
    // Empty with MustExist gives TruncateExisting, and no creation bit gives OpenAlways.
    if (access != OpenMode::Read) {
        if (mode & OpenMode::MustExist)
            disposition = (mode & OpenMode::Empty) ? plat::FileDisposition::TruncateExisting
                                                   : plat::FileDisposition::OpenExisting;
        else if (mode & OpenMode::CreateNew)
            disposition = plat::FileDisposition::CreateNew;
        else if (mode & OpenMode::Empty)
            disposition = plat::FileDisposition::CreateAlways;
        else
            disposition = plat::FileDisposition::OpenAlways;
    }

    unsigned share = plat::kFileShareRead;
    // ShareWrite also serves as the mask of the whole sharing field, so its values are compared as
    // a whole, not bit by bit. An unset field keeps the default, where others may read.
    switch (mode & OpenMode::ShareWrite) {
        case OpenMode::ShareReadWrite:
            share = plat::kFileShareRead | plat::kFileShareWrite;
            break;
        case OpenMode::ShareNone:
            share = 0;
            break;
        case OpenMode::ShareWrite:
            share = plat::kFileShareWrite;
            break;
        default:
            break;
    }

    // Independent of the field above, so it can be combined even with ShareNone.
    if (mode & OpenMode::ShareDelete) share |= plat::kFileShareDelete;

    unsigned platAccess = 0;
    if (access & OpenMode::Read) platAccess |= plat::kFileAccessRead;
    if (access & OpenMode::Write) platAccess |= plat::kFileAccessWrite;

    t_fsLastError = 0;
    plat::FileHandle handle = plat::kInvalidFile;
    bool existed = false;
    const unsigned err = plat::FileOpen(ToUtf8(path).c_str(), platAccess, share, disposition,
                                        ToSystemCreateAttributes(attributes), handle, existed);
    if (err != 0) {
        t_fsLastError = err;
        return nullptr;
    }

    auto* file = new (std::nothrow) implFile(this, handle);
    // The object may exist and still have no slot in the handle table. Both cases are treated as
    // out of memory, and the handle just opened must be closed in either of them.
    if (file == nullptr || !file->IsRegistered()) {
        DebugReport("an open file object could not be made");
        if (file != nullptr) {
            // Closing before the delete keeps the destructor from reporting a file left open.
            file->Close();
            delete file;
        } else {
            plat::FileClose(handle);
        }
        t_fsLastError = os::ErrorNotEnoughMemory;
        return nullptr;
    }
    // These two dispositions succeed whether or not the file was there. The file object's error
    // code tells which it was, so a caller has to read it before making another call on the file.
    if (disposition == plat::FileDisposition::CreateAlways || disposition == plat::FileDisposition::OpenAlways)
        file->SetLastError(existed ? os::ErrorAlreadyExists : 0);
    return file;
}

IFileFinder* implFS::FindFirst(const char* dir, FileDescriptionA* first) {
    FileDescription wide;
    IFileFinder* finder = FindFirst(ToWide(dir).c_str(), &wide);
    if (first != nullptr) {
        *first = FileDescriptionA{};
        if (finder != nullptr) CopyDescription(wide, *first);
    }
    return finder;
}

IFileFinder* implFS::FindFirst(const wchar_t* dir, FileDescription* first) {
    std::wstring folder = dir != nullptr ? std::wstring(dir) : std::wstring();
    AddTrailingSeparator(folder);
    // The pattern is only stored in the finder; the platform search below is opened on the folder
    // itself.
    std::wstring pattern = folder + L"*.*";

    t_fsLastError = 0;
    plat::DirSearch* search = nullptr;
    plat::DirEntry entry;
    unsigned err = plat::DirSearchOpen(ToUtf8(folder.c_str()).c_str(), search, entry);
    if (err != 0) {
        t_fsLastError = err;
        return nullptr;
    }
    auto* finder = new (std::nothrow) implFileFinder(this, search, std::move(pattern));
    if (finder == nullptr || !finder->IsRegistered()) {
        DebugReport("a directory search object could not be made");
        if (finder != nullptr) {
            finder->Close();
            delete finder;
        } else {
            plat::DirSearchClose(search);
        }
        t_fsLastError = os::ErrorNotEnoughMemory;
        return nullptr;
    }
    FileDescription description;
    // If the first name cannot be converted the search is still returned and first stays
    // unchanged. Later entries can then be fetched with FindNext.
    if (FillDescription(entry, description) == 0 && first != nullptr) *first = description;
    return finder;
}

// ---- the process-wide instance ----

FSLifetime::FSLifetime() {
    g_fsHolder.Acquire();
}

FSLifetime::~FSLifetime() {
    // The holder keeps a count of its own, so this is never the last release; the object is never deleted
    // in any case, since threads that outlive static destruction may still use it.
    g_fsHolder.Release();
}

IFS* GetFS() {
    // The usual path takes no lock. This acquire pairs with the release store below, so a thread
    // that sees the pointer also sees the finished object.
    implFS* fsys = g_fsInstance.load(std::memory_order_acquire);
    if (fsys != nullptr) return fsys;
    FSLifetime guard;  // makes sure the holder's mutex exists before it is locked
    // Declared after the guard, so it is destroyed first and the mutex is unlocked before the
    // guard gives up its hold.
    StaticMutexLock lock(&g_fsHolder);
    // Another thread may have created the object while this one waited. Relaxed order is enough
    // because the mutex already orders the two threads.
    fsys = g_fsInstance.load(std::memory_order_relaxed);
    if (fsys == nullptr) {
        // If this throws, nothing has been published and the next call tries again.
        fsys = new implFS;
        g_fsInstance.store(fsys, std::memory_order_release);
    }
    return fsys;
}

// ---- other functions ----

void FilePtr::Reset(IFile* file) noexcept {
    // The new pointer is stored before the old file is closed and deleted. The argument must not
    // be the pointer already held, as that object would be deleted while still referred to.
    IFile* old = file_;
    file_ = file;
    if (old != nullptr) {
        old->Close();
        delete old;
    }
}

namespace {

// Folds only A to Z, independent of locale; other characters compare by value. Two null pointers
// are equal and a null sorts before any string. Letters count as lower case, so '_' (95) sorts
// before 'Z', which is compared as 122.
template <typename C>
int CompareNoCase(const C* a, const C* b) noexcept {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        long ca = static_cast<long>(*a);
        long cb = static_cast<long>(*b);
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both characters are equal at this point, so one test for zero finds the end of both
        // strings.
        if (ca == 0) return 0;
    }
}

}  // namespace

int StrICmp(const wchar_t* a, const wchar_t* b) noexcept {
    return CompareNoCase(a, b);
}

int StrICmp(const char* a, const char* b) noexcept {
    // Through unsigned char a byte such as 0xC3 counts as 195 and sorts after ASCII. As a signed
    // char it would be -61 and sort before it.
    return CompareNoCase(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b));
}

}  // namespace fs
