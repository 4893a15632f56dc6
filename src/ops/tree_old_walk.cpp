// tree_old_walk.cpp: reading the old tree's directories depth by depth, hashing what was met, and
// telling the known entries apart with the sketches.
#include "tree_old_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tree/entry_digest.h"
#include "tree_diff_file.h"

namespace vorlix {
namespace {

// Finds out which entries of an old directory are the ones a diff expects, without the diff naming
// them. walk() descends level by level, using a sketch for each depth to drop unexpected
// directories before they are entered, and gathers files and symbolic links in m_others. hash()
// then reads the files, and reconcile() uses one more sketch to separate the expected entries from
// the extra ones. The three must run in that order, since each works on what the one before left
// in the members. A mismatch ends in an error that names an entry where one can be singled out.
const size_t kHashBufferSize = 1 << 20;
constexpr char kTooManyDifferencesMessage[] =
    "the old tree differs from the one this diff was made from in more entries than the diff can tell apart";

// Compares identity, size and modification time, not content, so a file can be reopened later
// without hashing it again.
bool _isSameFile(const struct stat& st, const TOldFile& file) {
    return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode &&
           (uint64_t)st.st_size == file.size && isSameTime(modifiedTime(st), file.modified);
}

// The digest is left for hash() to fill in.
TOldFile _fileOf(const struct stat& st) {
    TOldFile file;
    file.size = (uint64_t)st.st_size;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified = modifiedTime(st);
    return file;
}

const char* _kindName(uint8_t kind) {
    return kind == kTreeKindDir ? "directory" : kind == kTreeKindSymlink ? "symbolic link" : "file";
}

// Gives "a/b" for "a/b/c", and an empty string for "a", which is how the walk writes the root.
std::string _parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

TOperationError oldTreeMismatch(const std::string& message, const std::string& path) {
    TErrorDetails details;
    details.code = errorCode::kOldMismatch;
    details.path = path;
    return TOperationError(message, std::move(details));
}

// Sorts open failures into trees that do not fit the diff and genuine system errors, so that a
// lack of permission, for example, is not reported as a wrong old tree.
void throwOldOpenFailure(int errorNumber, std::string_view path, const std::string& full) {
    if (errorNumber == ENOENT || errorNumber == ENOTDIR)
        throw oldTreeMismatch("the old tree lacks '" + std::string(path) + "', which this diff needs", full);
    if (errorNumber == ELOOP || errorNumber == EXDEV)  // a symbolic link on the way, or at the file itself
        throw oldTreeMismatch("the old file '" + std::string(path) + "' is not a regular file", full);
    throwSystemError("open old file failed", errorNumber, "open", full);
}

// Returns a descriptor the caller owns, or -1 with errno set. The check is made on the open
// descriptor, so the file compared is the file that will be read.
int openOldFile(int rootFd, std::string_view path, const TOldFile& file) {
    TFd fd(openBeneath(rootFd, path, O_RDONLY));
    if (!fd.isOpen()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!_isSameFile(st, file)) {
        // Gives callers a way to tell a replaced file from one that could not be opened; hash()
        // reports it as a change.
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

TOldTreeWalk::TOldTreeWalk(const TTreeDescription& description, const char* oldDir, uint64_t memoryBytes,
                           kavren_TCallControl* control)
    : m_d(description),
      m_rootPath(oldDir),
      m_control(control),
      m_memoryBytes(memoryBytes),
      m_memoryLeft(memoryBytes),
      m_listedFiles(description.listed.size()),
      m_isWalkedReached(description.listed.size(), false) {
    // Every later open starts from this descriptor, so the walk stays in the same directory even
    // if oldDir is renamed meanwhile.
    m_rootFd.reset(open(oldDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.isOpen()) throwSystemError("open old directory failed", errno, "open", m_rootPath);
    for (size_t i = 0; i < description.listed.size(); ++i) {
        const TTreeEntry& e = description.listed[i].entry;
        m_listedByPath.emplace(description.path(e), i);
        // Holds indexes into description.listed, and its order is the order of isListedChanged in
        // tell().
        if (e.hasOld) m_listedOld.push_back(i);
    }
}

// Leaves out_listed untouched when the path is not listed.
bool TOldTreeWalk::isListedPath(std::string_view path, size_t* out_listed) const {
    const auto at = m_listedByPath.find(path);
    if (at == m_listedByPath.end()) return false;
    *out_listed = at->second;
    return true;
}

// The listed old files are opened by their paths, wherever they are.
void TOldTreeWalk::measureListed() {
    for (size_t i : m_listedOld) {
        mordu_throwIfCanceled(m_control);
        const std::string_view path = m_d.path(m_d.listed[i].entry);
        const std::string full = shown(path);
        TFd fd(openBeneath(m_rootFd.get(), path, O_RDONLY));
        if (!fd.isOpen()) throwOldOpenFailure(errno, path, full);
        struct stat st;
        if (fstat(fd.get(), &st) != 0) throwSystemError("open old file failed", errno, "fstat", full);
        if (!S_ISREG(st.st_mode))
            throw oldTreeMismatch("the old file '" + std::string(path) + "' is not a regular file", full);
        // Stored by listed index; listed entries without an old file keep a default record that
        // nothing here reads.
        m_listedFiles[i] = _fileOf(st);
    }
}

void TOldTreeWalk::takeMemory(const TMet& met) {
    // Charges a fixed amount plus both strings, and checks before subtracting so that the unsigned
    // remainder cannot wrap. Directories that are dropped later are not refunded.
    const uint64_t bytes = kTreeEntryMemorySize + met.path.size() + met.target.size();
    if (bytes > m_memoryLeft) throwTreeRefusal(kavren_kTreeManifestMemoryLimit);
    m_memoryLeft -= bytes;
}

// An entry of a directory the walk reads that the diff does not list.
void TOldTreeWalk::meet(int dirFd, const std::string& name, const std::string& path,
                        std::vector<TMet>* out_directories) {
    struct stat st;
    // Looks at the name itself, so a symbolic link is recorded as a link and never as what it
    // points to.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwSystemError("read old directory failed", errno, "lstat", shown(path));
    TMet met{path, kTreeKindNone, (uint16_t)(st.st_mode & kTreeModeMask), std::string(), TOldFile(), TDigest128{}};
    if (S_ISDIR(st.st_mode)) {
        met.kind = kTreeKindDir;
    } else if (S_ISREG(st.st_mode)) {
        met.kind = kTreeKindFile;
        met.file = _fileOf(st);
    } else if (S_ISLNK(st.st_mode)) {
        met.kind = kTreeKindSymlink;
        // Keeps a link's own permission bits, which differ between systems, out of its digest.
        met.mode = 0;
        met.target = readSymlink(dirFd, name, shown(path), (size_t)st.st_size);
    } else {
        return;  // no tree holds one: not a known entry
    }
    takeMemory(met);
    if (met.kind == kTreeKindDir) {
        // A directory's digest needs only its mode and path, so it is ready now, as
        // tellDirectories needs it before the next level is read. Files and links wait for hash().
        met.digest = treeOldEntryDigest(met.kind, met.mode, met.path, nullptr, met.target);
        out_directories->push_back(std::move(met));
        return;
    }
    // Beyond this number there are more extras than the sketch can resolve, so the walk stops
    // before hashing anything. With 100 known entries and a capacity of 8, the 109th is refused.
    if (m_others.size() >= m_d.checks.knownOthers + m_d.checks.otherSketch.capacity()) throwTooManyDifferences();
    m_others.push_back(std::move(met));
}

// Reads the directory at path (the root when empty): its directories go to out_directories, the
// listed directories it walks to out_walked, its other entries the diff does not list to m_others.
void TOldTreeWalk::readDirectory(const std::string& path, bool isKnown, std::vector<TMet>* out_directories,
                                 std::vector<std::string>* out_walked) {
    mordu_throwIfCanceled(m_control);
    // The root is opened again as ".", which gives the listing a descriptor of its own and leaves
    // m_rootFd alone.
    TFd fd(path.empty() ? openat(m_rootFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : openBeneath(m_rootFd.get(), path, O_RDONLY | O_DIRECTORY));
    if (!fd.isOpen()) {
        // This directory was seen when its parent was listed, so failing to open it now means the
        // tree changed in between, whatever errno says.
        if (isKnown) throw oldTreeMismatch("the old directory '" + path + "' changed while it was read", shown(path));
        throwOldOpenFailure(errno, path, shown(path));
    }
    for (const std::string& name : listDirectory(fd.get(), shown(path))) {
        const std::string child = path.empty() ? name : path + "/" + name;
        size_t listed;
        if (!isListedPath(child, &listed)) {
            meet(fd.get(), name, child, out_directories);
            continue;
        }
        // Other listed entries need nothing here: the old files among them were already measured
        // by path.
        if (!m_d.listed[listed].entry.isWalked) continue;
        struct stat st;
        // Does not follow links, so a symbolic link to a directory is refused as well.
        if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            throw oldTreeMismatch("the old tree's '" + child + "' is not the directory this diff needs", shown(child));
        m_isWalkedReached[listed] = true;
        out_walked->push_back(child);
    }
}

// Reads the tree breadth first, with toRead and isKnown running in parallel. Depth 1 is the root's
// own children: if it holds "a" and "b" and only "a" is expected, depth 2 reads "a" alone.
void TOldTreeWalk::walk() {
    measureListed();
    std::vector<std::string> toRead = {std::string()};
    std::vector<bool> isKnown = {false};
    for (size_t depth = 1; !toRead.empty(); ++depth) {
        std::vector<TMet> met;
        std::vector<std::string> walked;
        for (size_t k = 0; k < toRead.size(); ++k) readDirectory(toRead[k], isKnown[k], &met, &walked);
        // Must come before the next level is set up, because what it removes from met is never
        // entered.
        tellDirectories(depth, met);
        toRead = walked;
        isKnown.assign(walked.size(), false);
        for (TMet& m : met) {
            // The path is copied before the entry is moved into m_directories below.
            toRead.push_back(m.path);
            isKnown.push_back(true);
            m_directories.push_back(std::move(m));
        }
    }
    checkWalkedReached();
}

// A listed directory to walk that the walk did not reach: missing from the old tree where its parent
// was read, else no walk could find it.
void TOldTreeWalk::checkWalkedReached() const {
    // The empty path stands for the root, which is always read, so top-level entries find their
    // parent.
    std::vector<std::string_view> read = {std::string_view()};
    for (const TMet& d : m_directories) read.push_back(d.path);
    for (size_t i = 0; i < m_d.listed.size(); ++i)
        if (m_isWalkedReached[i]) read.push_back(m_d.path(m_d.listed[i].entry));
    std::sort(read.begin(), read.end());
    for (size_t i = 0; i < m_d.listed.size(); ++i) {
        const TTreeEntry& e = m_d.listed[i].entry;
        if (!e.isWalked || m_isWalkedReached[i]) continue;
        const std::string_view path = m_d.path(e);
        // If the parent was never read, no old tree could satisfy the diff, and the diff itself is
        // refused. If it was read, the directory is simply absent from this old tree.
        if (!std::binary_search(read.begin(), read.end(), std::string_view(_parentOf(path))))
            throwTreeRefusal(kavren_kTreeKnownEntryInvalid);
        throw oldTreeMismatch("the old tree lacks '" + std::string(path) + "', which this diff needs", shown(path));
    }
}

// Keeps the known directories among those met at depth.
void TOldTreeWalk::tellDirectories(size_t depth, std::vector<TMet>& met) {
    const TTreeChecks& checks = m_d.checks;
    // Depths count from 1 and the vectors from 0. A depth past the end of the vector has no known
    // directories.
    const bool hasKnown = depth <= checks.knownDirectories.size() && checks.knownDirectories[depth - 1] > 0;
    if (!hasKnown) {  // all the old tree did not have
        met.clear();
        return;
    }
    const TTreeSketch& sketch = checks.directorySketches[depth - 1];
    // Fails early on the same bound meet() applies to the other entries: the expected count plus
    // what the sketch can tell apart.
    if (met.size() > checks.knownDirectories[depth - 1] + sketch.capacity()) throwTooManyDifferences();
    const TTold told = tell(sketch, checks.knownDirectories[depth - 1], met, {});
    if (told.missing > 0) throwMismatch(told, met);
    std::vector<TMet> known;
    // Moves entries out of met only after throwMismatch can no longer need them for its message.
    for (size_t k = 0; k < met.size(); ++k)
        if (!told.isExtra[k]) known.push_back(std::move(met[k]));
    met = std::move(known);
}

// Must count the same files hash() reads, or the reported progress would not end at its total.
uint64_t TOldTreeWalk::hashSize() const {
    uint64_t total = 0;
    for (const TMet& m : m_others) total += m.kind == kTreeKindFile ? m.file.size : 0;
    for (size_t i : m_listedOld) total += m_listedFiles[i].size;
    return total;
}

void TOldTreeWalk::hash() {
    std::vector<kavren_byte> buf(kHashBufferSize);
    const uint64_t total = hashSize();
    uint64_t done = 0;
    const auto hashFile = [&](std::string_view path, TOldFile* file) {
        // Reopening by path repeats the identity check, so a file replaced since it was measured
        // is caught before its bytes are used.
        TFd fd(openOldFile(m_rootFd.get(), path, *file));
        const bool isHashed = fd.isOpen() && hashDescriptor(
                                                 fd.get(), file->size, buf, m_control,
                                                 [&](uint64_t n) {
                                                     done += n;
                                                     kavren_TCallControl_reportPass(m_control, done, total);
                                                 },
                                                 &file->digest);
        if (isHashed) return;
        // Depends on errno still being the one left by the failed open or read, so nothing that
        // may change it can be put in between.
        if (errno == ESTALE || errno == ENOENT)
            throw oldTreeMismatch("the old file '" + std::string(path) + "' changed while it was read", shown(path));
        throwSystemError("read old file failed", errno, "read", shown(path));
    };
    for (size_t i : m_listedOld) hashFile(m_d.path(m_d.listed[i].entry), &m_listedFiles[i]);
    for (TMet& m : m_others) {
        // Only files are read. A link's digest rests on the target text taken during the walk.
        if (m.kind == kTreeKindFile) hashFile(m.path, &m.file);
        m.digest = treeOldEntryDigest(m.kind, m.mode, m.path, &m.file.digest, m.target);
    }
}

TDigest128 TOldTreeWalk::listedDigest(size_t listed) const {
    // The mode is passed as 0, so a change of permissions alone does not make a listed old file
    // count as changed.
    return treeOldEntryDigest(kTreeKindFile, (uint16_t)0, m_d.path(m_d.listed[listed].entry),
                              &m_listedFiles[listed].digest, std::string_view());
}

// Which entries met (and listed old files) the sketch of the expected ones tells apart from them.
TOldTreeWalk::TTold TOldTreeWalk::tell(const TTreeSketch& expected, uint64_t expectedCount,
                                       const std::vector<TMet>& met, const std::vector<size_t>& listed) const {
    // Toggling in everything found and merging the expected sketch cancels the values both sides
    // share. What remains are extras, which only the walk has, and missing entries, which only the
    // diff has.
    TTreeSketch found(expected.capacity());
    for (const TMet& m : met) found.toggle(treeSketchValue(m.digest));
    for (size_t i : listed) found.toggle(treeSketchValue(listedDigest(i)));
    found.merge(expected);
    TTreeSketchDifference difference;
    if (!difference.decode(found)) throwTooManyDifferences();
    TTold told;
    told.isExtra.resize(met.size());
    size_t named = 0;
    for (size_t k = 0; k < met.size(); ++k) {
        // A value left in the difference that belongs to an entry met can only be an extra, since
        // an expected one would have cancelled.
        told.isExtra[k] = difference.holds(treeSketchValue(met[k].digest));
        named += told.isExtra[k];
    }
    for (size_t i : listed) {
        told.isListedChanged.push_back(difference.holds(treeSketchValue(listedDigest(i))));
        named += told.isListedChanged.back();
    }
    // The rest of the difference is what the diff expects and the walk did not meet; with it, the
    // entries met that are not extras must make the count the diff declares.
    const size_t changedListed = (size_t)std::count(told.isListedChanged.begin(), told.isListedChanged.end(), true);
    const size_t extras = named - changedListed;
    // A changed listed file leaves two values, its found one and its expected one, but named
    // counts it once, so it is added again here. A smaller difference cannot be consistent, and
    // the check also keeps the subtraction below from wrapping.
    if (difference.count() < named + changedListed) throwTooManyDifferences();
    // With 2 extras, 1 changed listed file and 1 missing entry the difference holds 5 values:
    // named is 3, changedListed is 1, and 1 remains.
    told.missing = difference.count() - named - changedListed;
    // Guards against a wrong decoding. With 10 entries met, 2 extras and 1 missing, the diff must
    // declare 9; listed files are not part of that count.
    if (met.size() - extras + told.missing != expectedCount) throwTooManyDifferences();
    if (changedListed > 0) throwMismatch(told, met);
    return told;
}

void TOldTreeWalk::reconcile() {
    // Needs the digests from hash(). Listed old files share this sketch with the unlisted files
    // and links.
    const TTold told = tell(m_d.checks.otherSketch, m_d.checks.knownOthers, m_others, m_listedOld);
    if (told.missing > 0) throwMismatch(told, m_others);
    // The known entries, in path order, with their digests and files.
    std::vector<const TMet*> known;
    // These were already told apart level by level, so all of them are known. The pointers hold
    // because neither vector changes from here on.
    for (const TMet& d : m_directories) known.push_back(&d);
    for (size_t k = 0; k < m_others.size(); ++k)
        if (!told.isExtra[k]) known.push_back(&m_others[k]);
    std::sort(known.begin(), known.end(),
              [](const TMet* a, const TMet* b) { return treePathCompare(a->path, b->path) < 0; });
    // The three lists grow together, so one index reaches an entry's description, digest and file;
    // TOldTreeFiles looks digests and files up by it.
    for (const TMet* m : known) {
        m_known.push_back(TTreeKnownEntry{m->path, m->kind, m->mode, m->file.size, m->target});
        m_knownDigests.push_back(m->digest);
        m_knownFiles.push_back(m->file);
    }
}

void TOldTreeWalk::throwMismatch(const TTold& told, const std::vector<TMet>& met) const {
    // A changed listed file is reported first because its path is certain, while the choice below
    // is a guess from counts. For directories this list is empty.
    for (size_t k = 0; k < told.isListedChanged.size(); ++k) {
        if (!told.isListedChanged[k]) continue;
        const std::string_view path = m_d.path(m_d.listed[m_listedOld[k]].entry);
        throw oldTreeMismatch("the old file '" + std::string(path) + "' is not the one this diff was made from",
                              shown(path));
    }
    const size_t extras = (size_t)std::count(told.isExtra.begin(), told.isExtra.end(), true);
    // Equals the size of isExtra when there are no extras, so it may be used as an index only
    // where extras is above 0.
    const size_t first = (size_t)(std::find(told.isExtra.begin(), told.isExtra.end(), true) - told.isExtra.begin());
    // While no more entries are met that the diff does not expect than it misses, each is most likely
    // one it expects, changed; beyond that some are an install's own, and none can be blamed.
    if (extras > 0 && extras <= told.missing) {
        std::string message = std::string("the old ") + _kindName(met[first].kind) + " '" + met[first].path +
                              "' is not the one this diff was made from";
        if (told.missing > 1) message += " (" + std::to_string(told.missing) + " entries differ in all)";
        throw oldTreeMismatch(message, shown(met[first].path));
    }
    std::string message = "the old tree lacks " + std::to_string(told.missing) + " of the entries this diff needs";
    if (extras > 0)
        message += ", and holds " + std::to_string(extras) + " it does not expect, such as '" + met[first].path + "'";
    throw oldTreeMismatch(message, m_rootPath);
}

void TOldTreeWalk::throwTooManyDifferences() const { throw oldTreeMismatch(kTooManyDifferencesMessage, m_rootPath); }

}  // namespace vorlix
