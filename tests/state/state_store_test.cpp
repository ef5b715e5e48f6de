/*
 * Exercises saving, atomically replacing and reading back the two state files, identity.json and
 * pairing.json, against a real file system under a fresh root per test. Tests arrange directories,
 * modes, links or limits first, then call KivoStateStore and compare the returned error, the file
 * contents, the permission bits and any leftover ".tmp" entries. A save writes the identity before
 * the pairing, so several cases expect a new identity beside an old pairing after a failure. Cases
 * that change process-wide state, such as a file-size limit or the user id, do it in a forked
 * child and report through its exit status.
 */
#include "state/state_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "state/posix_files.h"
#include "state_test_support.h"

namespace {

// The identity passed to the saves. It differs from the "mac" inside sampleRecord(), so a save
// that copied one into the other fails the comparisons.
const std::string kMac = "02:a1:b2:c3:d4:e5";

Json sampleRecord() {
    return {{"access_token", "acc_0123456789abcdef"},
            {"refresh_token", "ref_0123456789abcdef"},
            {"token_type", "device"},
            {"username", ""},
            {"api_url", "https://api.kivonimbo.example"},
            {"access_token_saved_at", 1767000000},
            {"node_id", "brick-c3d4e5"},
            {"pairing_id", "00112233445566778899aabbccddeeff"},
            {"model_id", "kivo-nimbo"},
            {"display_name", "KIVO NIMBO"},
            {"mac", "not the identity's mac"}};
}

// A record too large for the file-size limits used below.
Json largeRecord() {
    Json record = sampleRecord();
    // The padding alone is 4096 bytes, so the pairing file exceeds both the 64 and the 8 byte
    // limit, while the size of the identity file does not change.
    record["padding"] = std::string(4096, 'p');
    return record;
}

class StateStoreTest : public TempDirTest {
  protected:
    // A state directory with earlier files that a failed save must leave alone.
    fs::path previousState() {
        fs::path dir = root / "state";
        fs::create_directory(dir);
        // Neither text is valid JSON, so an untouched file cannot be mistaken for one that a save
        // wrote.
        writeFile(dir / "identity.json", "old identity");
        writeFile(dir / "pairing.json", "old pairing");
        return dir;
    }
};

TEST_F(StateStoreTest, FileURLsAppendTheFileNames) {
    EXPECT_EQ(KivoStateStore::pairingFileURL("/a/b"), fs::path("/a/b/pairing.json"));
    // The trailing slash must not change the result. Path equality compares elements, so the check
    // is about the directory and the file name, not the spelling.
    EXPECT_EQ(KivoStateStore::identityFileURL("/a/b/"), fs::path("/a/b/identity.json"));
}

TEST_F(StateStoreTest, SaveIntoAMissingDirectoryCreatesItPrivateWithTheMarker) {
    // Two levels are missing here, so the mode checks below cover the intermediate directory as
    // well as the state directory itself.
    fs::path dir = root / "parent" / "state";
    KivoStateStore::saveState(dir, kMac, sampleRecord());

    EXPECT_EQ(modeOf(root / "parent"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    // modeOf() answers 0 for a missing entry, so this fails for an absent marker as well as for
    // one with wrong permissions.
    EXPECT_EQ(modeOf(dir / ".kivobrick-state"), 0600u);
    EXPECT_EQ(fs::file_size(dir / ".kivobrick-state"), 0u);
    EXPECT_EQ(modeOf(dir / "identity.json"), 0600u);
    EXPECT_EQ(modeOf(dir / "pairing.json"), 0600u);
    EXPECT_EQ(Json::parse(readFile(dir / "identity.json")), Json({{"mac", kMac}}));
    // The record keeps its own "mac" value as given, although identity.json beside it holds kMac.
    EXPECT_EQ(Json::parse(readFile(dir / "pairing.json")), sampleRecord());
    EXPECT_TRUE(tempFilesIn(dir).empty());
}

TEST_F(StateStoreTest, FilesArePrettyPrintedWithSortedKeys) {
    fs::path dir = root / "state";
    KivoStateStore::saveState(dir, kMac, sampleRecord());
    std::string text = readFile(dir / "pairing.json");
    EXPECT_EQ(text, sampleRecord().dump(2));
    EXPECT_NE(text.find("\n  \"access_token\": "), std::string::npos);
    std::vector<std::size_t> positions;
    for (const char* key :
         {"\"access_token\"", "\"access_token_saved_at\"", "\"api_url\"", "\"display_name\"",
          "\"mac\"", "\"model_id\"", "\"node_id\"", "\"pairing_id\"", "\"refresh_token\"",
          "\"token_type\"", "\"username\""}) {
        // The closing quote is part of the search text, so "access_token" cannot match inside
        // "access_token_saved_at".
        positions.push_back(text.find(key));
        // The order check alone would miss an absent last key: npos is the largest position, so
        // the list would still be sorted.
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // Compares the exact bytes, which also fixes that no newline follows the closing brace.
    EXPECT_EQ(readFile(dir / "identity.json"), "{\n  \"mac\": \"" + kMac + "\"\n}");
}

TEST_F(StateStoreTest, SaveIntoAnExistingWideDirectoryNarrowsItAndAddsNoMarker) {
    fs::path dir = root / "state";
    fs::create_directory(dir);
    // Set with chmod because the umask limits what create_directory gives. With 0755 others can
    // read but not write, so the save narrows the directory; the writable 0777 is refused in a
    // later test.
    chmod(dir.c_str(), 0755);
    KivoStateStore::saveState(dir, kMac, sampleRecord());
    EXPECT_EQ(modeOf(dir), 0700u);
    // The marker goes with a directory that the save made itself; one that was already there must
    // not gain it.
    EXPECT_FALSE(fs::exists(dir / ".kivobrick-state"));
}

TEST_F(StateStoreTest, SecondSaveReplacesBothFilesAndNarrowsThem) {
    fs::path dir = root / "state";
    KivoStateStore::saveState(dir, kMac, sampleRecord());
    // Widened by hand so that a save which carried over the old permissions would show up as 0644
    // or 0666 instead of 0600.
    chmod((dir / "identity.json").c_str(), 0644);
    chmod((dir / "pairing.json").c_str(), 0666);
    // Has a single key, so comparing for equality also proves that nothing of the first record is
    // merged into the second.
    Json second = {{"access_token", "second"}};

    KivoStateStore::saveState(dir, "02:00:00:00:00:01", second);
    EXPECT_EQ(Json::parse(readFile(dir / "identity.json")), Json({{"mac", "02:00:00:00:00:01"}}));
    EXPECT_EQ(Json::parse(readFile(dir / "pairing.json")), second);
    EXPECT_EQ(modeOf(dir / "identity.json"), 0600u);
    EXPECT_EQ(modeOf(dir / "pairing.json"), 0600u);
    EXPECT_TRUE(tempFilesIn(dir).empty());
}

TEST_F(StateStoreTest, WriteAtomicallyReplacesATargetReachedThroughASymlinkByAFile) {
    // A symlink at the target is replaced, not written through.
    fs::path victim = root / "victim";
    writeFile(victim, "victim");
    fs::path target = root / "pairing.json";
    fs::create_symlink(victim, target);
    KivoStateStore::writeAtomically("new", target);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(victim), "victim");
}

struct BadRecordCase {
    const char* name;
    Json record;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadRecordCase. It puts the row's name in failure messages in place of a dump of the object's
// bytes.
void PrintTo(const BadRecordCase& row, std::ostream* os) {
    *os << row.name;
}

// Adds only the parameter interface, because StateStoreTest already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class StateStoreBadRecordTest : public StateStoreTest,
                                public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(StateStoreBadRecordTest, IsRefusedBeforeAnythingIsWritten) {
    fs::path dir = previousState();
    EXPECT_THROW(KivoStateStore::saveState(dir, kMac, GetParam().record), KivoStateStoreError);
    // The identity is written first, so a record that was rejected only when its own file came up
    // would already have replaced this text.
    EXPECT_EQ(readFile(dir / "identity.json"), "old identity");
    EXPECT_EQ(readFile(dir / "pairing.json"), "old pairing");
    EXPECT_TRUE(tempFilesIn(dir).empty());
}

// The first two rows are valid JSON but not objects. The third is an object holding the byte 0xff,
// which cannot occur in UTF-8. The row names become part of the test names, so they may contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, StateStoreBadRecordTest,
                         ::testing::Values(BadRecordCase{"array", Json::array({1, 2})},
                                           BadRecordCase{"string", Json("text")},
                                           BadRecordCase{"invalid_utf8",
                                                         Json{{"username", std::string("a\xff")}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row breaks one thing; the save must throw, keep what it did not write yet
// and leave no temporary file.
struct FaultCase {
    const char* name;
    std::function<fs::path(const fs::path& state)> prepare;  // returns the dir to save into
    // An empty string appears where the row puts a directory at that name; check() returns before
    // comparing it.
    const char* identityAfter;                               // nullptr: new content expected
    // Must not be nullptr: the null branch of check() compares with the identity object whichever
    // file it is given.
    const char* pairingAfter;
};

void PrintTo(const FaultCase& row, std::ostream* os) {
    *os << row.name;
}

class StateStoreFaultTest : public StateStoreTest,
                            public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StateStoreFaultTest, FailsAndKeepsThePreviousFiles) {
    fs::path state = previousState();
    // The earlier files must exist before prepare runs, since some rows replace one of them. The
    // directory it returns may differ from state, and the checks below still look at state.
    fs::path dir = GetParam().prepare(state);
    EXPECT_THROW(KivoStateStore::saveState(dir, kMac, sampleRecord()), KivoStateStoreError);

    auto check = [&](const char* name, const char* expected) {
        fs::path file = state / name;
        // A directory planted at the file's name has no text to compare; for it the test relies on
        // the exception and on the other file.
        if (fs::is_directory(file))
            return;
        if (expected) {
            EXPECT_EQ(readFile(file), expected) << name;
        } else {
            EXPECT_EQ(Json::parse(readFile(file)), Json({{"mac", kMac}})) << name;
        }
    };
    check("identity.json", GetParam().identityAfter);
    check("pairing.json", GetParam().pairingAfter);
    // Searches from root, since two rows save into a path outside the state directory.
    EXPECT_TRUE(tempFilesIn(root).empty());
}

// The last two rows show the write order. With a directory at identity.json the save stops at once
// and the pairing stays old; with one at pairing.json the identity is already new when the save
// fails, hence its nullptr.
INSTANTIATE_TEST_SUITE_P(
    Faults, StateStoreFaultTest,
    ::testing::Values(FaultCase{"state_dir_is_a_file",
                                [](const fs::path& state) {
                                    writeFile(state.parent_path() / "plain", "x");
                                    return state.parent_path() / "plain";
                                },
                                "old identity", "old pairing"},
                      FaultCase{"parent_is_a_file",
                                [](const fs::path& state) {
                                    writeFile(state.parent_path() / "plain", "x");
                                    // The path runs through a regular file, so the state directory
                                    // can be neither found nor created there.
                                    return state.parent_path() / "plain" / "state";
                                },
                                "old identity", "old pairing"},
                      FaultCase{"identity_is_a_directory",
                                [](const fs::path& state) {
                                    fs::remove(state / "identity.json");
                                    fs::create_directory(state / "identity.json");
                                    return state;
                                },
                                "", "old pairing"},
                      FaultCase{"pairing_is_a_directory",
                                [](const fs::path& state) {
                                    fs::remove(state / "pairing.json");
                                    // The nested entry makes the directory non-empty, so it can be
                                    // neither removed by a plain rmdir nor replaced by a rename.
                                    fs::create_directories(state / "pairing.json" / "inside");
                                    return state;
                                },
                                nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateStoreTest, SomethingPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
    fs::path dir = previousState();
    fs::path victim = root / "victim";
    writeFile(victim, "victim");
    fs::path target = dir / "pairing.json";
    const std::string suffix = "0123456789abcdef";
    // With the suffix fixed, the temporary name is known beforehand:
    // ".pairing.json.0123456789abcdef.tmp" in the target's own directory.
    fs::path temp = dir / (".pairing.json." + suffix + ".tmp");

    for (bool symlink : {true, false}) {
        SCOPED_TRACE(symlink ? "symlink" : "regular file");
        // Removes the link itself, not the file it points to. Without this the second pass would
        // write its text through the first pass's link into victim. On the first pass there is
        // nothing to remove, which is not an error.
        fs::remove(temp);
        if (symlink) {
            fs::create_symlink(victim, temp);
        } else {
            writeFile(temp, "someone else's");
        }
        try {
            // The third argument supplies the suffix, which makes the write run into the planted
            // entry.
            KivoStateStore::writeAtomically("secret", target, [&] { return suffix; });
            ADD_FAILURE() << "write through a planted temporary name";
        } catch (const KivoStateStoreError& e) {
            EXPECT_EQ(e.domain(), "KivoStateStore");
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(std::string(e.what()), "Could not create temporary file in " + dir.string());
        }
        EXPECT_EQ(readFile(victim), "victim");
        EXPECT_EQ(readFile(target), "old pairing");
        EXPECT_EQ(fs::is_symlink(temp), symlink);  // not ours: left in place
    }
}

TEST_F(StateStoreTest, WriteIntoAMissingDirectoryReportsTheDirectory) {
    fs::path dir = root / "missing";
    try {
        // Unlike saveState(), writeAtomically() does not create the missing directory, and its
        // error names the directory, not the target file.
        KivoStateStore::writeAtomically("x", dir / "pairing.json");
        ADD_FAILURE() << "no error";
    } catch (const KivoStateStoreError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(std::string(e.what()), "Could not create temporary file in " + dir.string());
    }
}

// What others can change is refused before anything is made or written: a
// state directory someone else could swap for a link, or write in.
// Another user and a group with another user in it ("nogroup", nobody's).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kSharedGroup = 65534;

// Each row builds its own parent under root, so no row sees another's permissions. A refusal must
// give the row's code and leave no state file and no changed mode; a row with code 0 must save and
// read back the record.
TEST_F(StateStoreTest, AStateDirectoryOthersCanChangeIsRefused) {
    const bool asRoot = geteuid() == 0;
    const fs::path mine = root / "mine";
    fs::create_directory(mine);
    // Private and owned by the caller, so the row that links here can be refused only because of
    // the link.
    chmod(mine.c_str(), 0700);
    const struct Row {
        const char* name;
        // Prepares root / name and answers the state directory inside it.
        std::function<fs::path(const fs::path&)> prepare;
        int code;  // 0: the save goes through
        // Set for rows that hand a directory to another user or group, or that need group 0; they
        // are skipped when the test does not run as root.
        bool needsRoot;
    } rows[] = {
        {"parent writable by all",
         [](const fs::path& p) {
             chmod(p.c_str(), 0777);
             return p / "state";
         },
         KivoStateStoreError::kOpenToOthers, false},
        {"parent writable by a group of others",
         [](const fs::path& p) {
             chmod(p.c_str(), 0770);
             EXPECT_EQ(chown(p.c_str(), geteuid(), kSharedGroup), 0);
             return p / "state";
         },
         KivoStateStoreError::kOpenToOthers, true},
        // As with umask 002 and a group of one's own (root's group here).
        {"parent writable by a private group",
         [](const fs::path& p) {
             chmod(p.c_str(), 0770);
             EXPECT_EQ(chown(p.c_str(), 0, 0), 0);
             return p / "state";
         },
         0, true},
        {"state directory writable by a private group",
         [](const fs::path& p) {
             fs::create_directory(p / "state");
             chmod((p / "state").c_str(), 0770);
             EXPECT_EQ(chown((p / "state").c_str(), 0, 0), 0);
             return p / "state";
         },
         0, true},
        {"existing state directory in such a parent",
         [](const fs::path& p) {
             fs::create_directory(p / "state");
             chmod((p / "state").c_str(), 0700);
             // The state directory itself is 0700, yet anyone who can write in the parent could
             // rename it and put another in its place.
             chmod(p.c_str(), 0777);
             return p / "state";
         },
         KivoStateStoreError::kOpenToOthers, false},
        {"parent of another user",
         [&](const fs::path& p) {
             EXPECT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
             return p / "state";
         },
         KivoStateStoreError::kOpenToOthers, true},
        {"state directory writable by all",
         [](const fs::path& p) {
             fs::create_directory(p / "state");
             chmod((p / "state").c_str(), 0777);
             return p / "state";
         },
         KivoStateStoreError::kOpenToOthers, false},
        {"state directory of another user",
         [&](const fs::path& p) {
             fs::create_directory(p / "state");
             chmod((p / "state").c_str(), 0700);
             // Foreign ownership of the state directory has its own code, kNotOurs, whereas a
             // foreign parent is reported as kOpenToOthers.
             EXPECT_EQ(chown((p / "state").c_str(), kOtherUser, kOtherUser), 0);
             return p / "state";
         },
         KivoStateStoreError::kNotOurs, true},
        {"state directory that is a link to one of ours",
         [&](const fs::path& p) {
             fs::create_symlink(mine, p / "state");
             return p / "state";
         },
         KivoStateStoreError::kSymbolicLink, false},
        // Only the owner can move entries of a sticky directory, as in /tmp.
        {"sticky parent writable by all",
         [](const fs::path& p) {
             chmod(p.c_str(), 01777);
             return p / "state";
         },
         0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Root's group is root's alone on the systems the tests run on.
        if (row.needsRoot && (!asRoot || !KivoPosixFiles::isPrivateGroup(0)))
            continue;
        const fs::path parent = root / row.name;
        fs::create_directory(parent);
        const fs::path dir = row.prepare(parent);
        // Is 0 when the row has not created the directory, so the comparison after a refusal also
        // shows that the save did not create it. For the link row it is the mode of the link,
        // since modeOf() uses lstat.
        const mode_t modeBefore = modeOf(dir);
        try {
            KivoStateStore::saveState(dir, kMac, sampleRecord());
            EXPECT_EQ(row.code, 0) << "saved";
            EXPECT_EQ(Json::parse(readFile(dir / "pairing.json")), sampleRecord());
        } catch (const KivoStateStoreError& e) {
            EXPECT_EQ(e.domain(), KivoStateStoreError::kDomain) << e.what();
            EXPECT_EQ(e.code(), row.code) << e.what();
            EXPECT_FALSE(fs::exists(dir / "pairing.json"));
            EXPECT_FALSE(fs::exists(dir / "identity.json"));
            EXPECT_EQ(modeOf(dir), modeBefore);
        }
        EXPECT_TRUE(tempFilesIn(root).empty());
    }
    // A save that followed the link row's link would have left its files here.
    EXPECT_TRUE(fs::is_empty(mine));
}

TEST_F(StateStoreTest, TheRefusalsSayWhatIsWrong) {
    const fs::path open = root / "open";
    fs::create_directory(open);
    chmod(open.c_str(), 0777);
    fs::create_directory(root / "wide");
    // 0757 gives write permission to others but not to the group, so the refusal has to come from
    // the bits for others.
    chmod((root / "wide").c_str(), 0757);
    // The target is itself too open, but the expected message is about the link, so the link has
    // to be noticed before the target's mode is judged.
    fs::create_directory_symlink(root / "wide", root / "link");
    const struct {
        fs::path dir;
        std::string description;
    } rows[] = {
        {open / "state",
         "Other users can change " + open.string() + ", which holds " + (open / "state").string()},
        {root / "wide", "Other users can write in state directory " + (root / "wide").string()},
        {root / "link", "State directory " + (root / "link").string() + " is a symbolic link"},
    };
    for (const auto& row : rows) {
        try {
            KivoStateStore::saveState(row.dir, kMac, sampleRecord());
            ADD_FAILURE() << row.dir << " accepted";
        } catch (const KivoStateStoreError& e) {
            EXPECT_EQ(std::string(e.what()), row.description);
        }
    }
}

// The owner moves the directory away mid-save and leaves a link to another
// directory at its name. Nothing is written through the link, and the moved
// directory keeps its previous files and gets no temporary file.
TEST_F(StateStoreTest, ADirectorySwappedForALinkMidSaveGetsNothing) {
    const fs::path dir = previousState();
    const fs::path moved = root / "moved";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directory(elsewhere);
    try {
        // The suffix callback runs while writeAtomically() is under way, which lets the test swap
        // the directory at that moment without a second thread. It still returns a usable suffix,
        // so the failure comes from the swap and not from the name.
        KivoStateStore::writeAtomically("new identity", dir / "identity.json", [&] {
            fs::rename(dir, moved);
            fs::create_directory_symlink(elsewhere, dir);
            return std::string("0123456789abcdef");
        });
        ADD_FAILURE() << "the save went on after the swap";
    } catch (const KivoStateStoreError& e) {
        EXPECT_EQ(e.code(), KivoStateStoreError::kMoved) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(readFile(moved / "identity.json"), "old identity");
    EXPECT_EQ(readFile(moved / "pairing.json"), "old pairing");
    // The recursive search does not follow directory links, but both moved and elsewhere lie under
    // root and are searched directly.
    EXPECT_TRUE(tempFilesIn(root).empty());
}

TEST_F(StateStoreTest, ReadObjectReadsWhatTheSaveWroteAndNothingThroughALink) {
    const fs::path dir = root / "state";
    KivoStateStore::saveState(dir, kMac, sampleRecord());
    EXPECT_EQ(KivoStateStore::readObject(dir, "pairing.json"), sampleRecord());
    EXPECT_EQ(KivoStateStore::readObject(dir, "identity.json"), Json({{"mac", kMac}}));

    // A planted file elsewhere, reached through a link at the file's name or
    // at the directory's.
    const fs::path planted = root / "planted";
    fs::create_directory(planted);
    // With private permissions on the target, the refusal further down cannot be put down to an
    // open directory.
    chmod(planted.c_str(), 0700);
    writeFile(planted / "pairing.json", R"({"access_token":"planted"})");
    // The real file has to go first, because create_symlink fails when the name is taken.
    fs::remove(dir / "pairing.json");
    fs::create_symlink(planted / "pairing.json", dir / "pairing.json");
    fs::create_directory_symlink(planted, root / "link");
    EXPECT_EQ(KivoStateStore::readObject(dir, "pairing.json"), std::nullopt);
    EXPECT_EQ(KivoStateStore::readObject(root / "link", "pairing.json"), std::nullopt);
    EXPECT_EQ(KivoStateStore::readObject(root / "missing", "pairing.json"), std::nullopt);
    // Well-formed JSON that is not an object also reads as nothing, the same answer as for a
    // missing directory.
    writeFile(dir / "identity.json", "[1, 2]");
    EXPECT_EQ(KivoStateStore::readObject(dir, "identity.json"), std::nullopt);
}

// Runs body in a child process and returns its exit status (-1 if it died).
int inChild(const std::function<int()>& body) {
    // Resource limits and user ids changed in the child end with it, so the remaining tests keep
    // theirs. Expectations that fail in the child would not reach the parent's results, so a body
    // reports through its return value.
    pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            // 98 stands for an exception that escaped the body; the bodies below return 97 when
            // their own setup fails.
            status = 98;
        }
        // Ends the child here. Returning would run the rest of the test a second time and destroy
        // the fixture's directory under the parent; _exit also skips exit handlers and buffered
        // output copied from the parent.
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: threw the expected error; 1: no error; 2: another error.
int saveExpectingError(const fs::path& dir, const Json& record, int expectedCode) {
    try {
        KivoStateStore::saveState(dir, kMac, record);
        return 1;
    } catch (const KivoStateStoreError& e) {
        // A negative expectedCode accepts any KivoStateStoreError. Other exception types are not
        // caught here and become 98 in inChild().
        return expectedCode < 0 || e.code() == expectedCode ? 0 : 2;
    }
}

TEST_F(StateStoreTest, AFullDiskFailsTheSaveAndKeepsThePreviousFiles) {
    // RLIMIT_FSIZE makes writes past the limit fail with EFBIG, as a full disk would.
    struct Row {
        rlim_t limit;
        bool identityWritten;
    };
    // The identity file is 32 bytes: 2 for the opening brace and newline, 9 up to the value, 19
    // for the quoted address and 2 for the end. It fits within 64 but not within 8, so the first
    // row fails at the pairing file and the second already at the identity.
    for (Row row : {Row{64, true}, Row{8, false}}) {
        SCOPED_TRACE(row.limit);
        fs::path dir = previousState();
        int status = inChild([&] {
            // Crossing the limit raises SIGXFSZ, whose default action kills the process; ignoring
            // it lets the write return an error that the save can handle.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{row.limit, row.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 97;
            return saveExpectingError(dir, largeRecord(), 1);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readFile(dir / "pairing.json"), "old pairing");
        if (row.identityWritten) {
            EXPECT_EQ(Json::parse(readFile(dir / "identity.json")), Json({{"mac", kMac}}));
        } else {
            EXPECT_EQ(readFile(dir / "identity.json"), "old identity");
        }
        EXPECT_TRUE(tempFilesIn(dir).empty());
        // Gives the next row a directory without the identity that this one may have replaced.
        fs::remove_all(dir);
    }
}

TEST_F(StateStoreTest, AReadOnlyParentFailsTheSave) {
    // Root ignores permissions, so the save runs as "nobody" in that case.
    const bool asRoot = geteuid() == 0;
    // Lets the unprivileged child pass through root to the directories below; otherwise the save
    // could fail before it reached the case under test.
    chmod(root.c_str(), 0755);
    fs::path readOnly = root / "read-only";
    fs::create_directory(readOnly);
    fs::path existing = readOnly / "existing";
    fs::create_directory(existing);
    writeFile(existing / "pairing.json", "old pairing");
    chmod(existing.c_str(), 0755);
    // Comes last, because without root privileges nothing could be created in this directory once
    // it is 0555.
    chmod(readOnly.c_str(), 0555);

    struct Row {
        const char* name;
        fs::path dir;
        bool needsOtherOwner;  // meaningful only when the saving user does not own it
    };
    for (const Row& row : {Row{"missing state dir", readOnly / "state", false},
                           Row{"foreign state dir", existing, true}}) {
        SCOPED_TRACE(row.name);
        if (row.needsOtherOwner && !asRoot)
            continue;  // our own directory we may fix
        int status = inChild([&] {
            // The group must change first: after setuid the process no longer has the privilege to
            // call setgid for another group.
            if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0))
                return 97;
            return saveExpectingError(row.dir, sampleRecord(), -1);
        });
        // Ends the whole test as skipped, as when a container does not allow the change of user.
        // The remaining checks would say nothing without it.
        if (status == 97)
            GTEST_SKIP() << "cannot drop privileges to nobody here";
        EXPECT_EQ(status, 0);
    }
    EXPECT_FALSE(fs::exists(readOnly / "state"));
    EXPECT_EQ(readFile(existing / "pairing.json"), "old pairing");
    // The mode must still be 0755: a save that fails on a foreign directory must not have narrowed
    // it.
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_TRUE(tempFilesIn(root).empty());
}

}  // namespace
