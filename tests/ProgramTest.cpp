// The built program, run as a child process from start to exit.

#include "support/Conversion.hpp"
#include "support/Fifo.hpp"
#include "support/Files.hpp"
#include "support/MadeLocale.hpp"
#include "support/Picture.hpp"
#include "support/ProgramFixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using ProgramTest = ProgramFixture;

TEST(ProgramExpectedPicture, HasItsFirstAtomSymbolAfter454Bytes)
{
    // The facts the tests below lean on.
    const std::string& bytes = pictureUtf8();
    // There are 37 lines of 80 characters, newline included. Each of the 16 atom symbols takes
    // three bytes in UTF-8 instead of one, which adds 32 to the 2960.
    EXPECT_EQ(bytes.size(), 37u * 80u + 2u * 16u);
    EXPECT_EQ(bytes.size(), 2992u);
    EXPECT_TRUE(bytes.ends_with('\n'));
    ASSERT_EQ(pictureLines().size(), 37u);
    // The first atom symbol is the 55th character of line 6, after 454 bytes.
    EXPECT_EQ(bytes.find("\xE2\x9A\x9B"), 454u);
    // The first five lines hold no atom symbol, so they are 80 bytes each: 5 * 80 + 54 = 454.
    EXPECT_EQ(pictureBeforeFirstAtom(), bytes.substr(0, 5 * 80) + pictureLines()[5].substr(0, 54));
    // All characters before the first atom symbol are ASCII. That is why tests with an ASCII or
    // ISO-8859-1 locale can expect these same bytes in the file.
    EXPECT_EQ(pictureBeforeFirstAtom().find_first_not_of(" ,.`\"~:;-!|?/<>X+={^0#%&@8*$\n"), std::string::npos);
}

TEST_F(ProgramTest, NormalRunWritesThePictureWithTheModeThatTheUmaskLeaves)
{
    // The program asks for 0666 and the umask clears bits from it: 0666 without 022 is 0644,
    // without 077 it is 0600, and a zero mask leaves it whole.
    const std::pair<mode_t, fs::perms> cases[] = {{022, fs::perms(0644)}, {077, fs::perms(0600)}, {0, fs::perms(0666)}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The mask appears in decimal here, so 022 gives the directory umask18. A directory for
        // each mask makes the program create the file anew; an existing file would keep its old
        // mode.
        const fs::path directory = caseDirectory("umask" + std::to_string(mask));
        Launch launch = programLaunch({"LC_ALL=C.UTF-8"}, directory);
        launch.fileMask = mask;
        const Ended ended = run(launch);
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(contents(directory / outputName), pictureUtf8());
        EXPECT_EQ(fs::status(directory / outputName).permissions(), mode);
    }
}

TEST_F(ProgramTest, ExistingLongerFileIsCutAndKeepsItsInodeAndPermissions)
{
    // Longer than the 2992 bytes of the picture, so a missing truncation would leave a tail of x
    // behind.
    writeFile(output(), std::string(10000, 'x'));
    // A mode that differs from the three seen for new files above, so that a file created afresh
    // is unlikely to pass for the old one.
    fs::permissions(output(), fs::perms(0604));
    struct stat before {};
    ASSERT_EQ(::stat(output().c_str(), &before), 0);

    const Ended ended = run(programLaunch());

    EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(output().c_str(), &after), 0);
    // The same inode shows that the file was rewritten in place, not replaced by a new file under
    // the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The mask drops the file type bits from st_mode and keeps the permissions with the set-ID and
    // sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(output()), pictureUtf8());
}

TEST_F(ProgramTest, NullDeviceAndFifoWithAReaderTakeThePicture)
{
    // /dev/null is a character device, never truncated (ftruncate would fail
    // on it); a FIFO with a reader gets the whole picture.
    {
        SCOPED_TRACE("a symbolic link to /dev/null");
        const fs::path directory = caseDirectory("null");
        fs::create_symlink("/dev/null", directory / outputName);
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.err, "");
        // The picture must go through the link: a program that removed the link and made a regular
        // file would fail here.
        EXPECT_TRUE(fs::is_symlink(directory / outputName));
    }
    {
        SCOPED_TRACE("a FIFO with a reader");
        const fs::path directory = caseDirectory("fifo");
        // The reader has to exist before the program starts, because a non-blocking open for
        // writing fails with ENXIO on a FIFO that nobody reads.
        const Fifo fifo{directory / outputName};
        ASSERT_TRUE(fifo.isReady());
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.err, "");
        // Read after the program has ended. This works because the 2992 bytes fit into the pipe's
        // buffer, so the program needs no reader to make progress.
        EXPECT_EQ(fifo.readToEnd(), pictureUtf8());
    }
}

TEST_F(ProgramTest, FailureLineBeginsWithTheLastPieceOfTheFirstWord)
{
    // A directory in the way makes every run fail at the opening.
    fs::create_directory(output());
    struct Case {
        std::vector<std::string> arguments;
        std::string name;
    };
    // The name is what follows the last slash of argv[0]. "./bin//Ostrale" gives "Ostrale", while
    // "word/" and "/" end in a slash and give an empty name, not the piece before it.
    const Case cases[] = {
        {{"/usr/local/bin/x"}, "x"},
        {{"word"}, "word"},
        {{"word/"}, ""},
        {{}, ""},  // no first word at all (Linux since 5.18 passes "" in its place)
        {{"./bin//Ostrale", "ignored", "arguments"}, "Ostrale"},
        {{"/opt/\xE9t\xE9"}, "\xE9t\xE9"},  // bytes, not text: kept even when not UTF-8
        {{"/"}, ""},
    };
    for (const Case& c : cases) {
        // front() on an empty vector is undefined, so the row without arguments needs its own
        // label.
        SCOPED_TRACE(c.arguments.empty() ? std::string{"(no argv[0])"} : c.arguments.front());
        Launch launch = programLaunch();
        // Replaces just the argument list. The words in it need not name a real file, since the
        // program to run is not looked up through argv[0].
        launch.arguments = c.arguments;
        const Ended ended = run(launch);
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine(c.name, "openFile", "inappropriate type", EISDIR));
    }
}

TEST_F(ProgramTest, EncodingFollowsTheCharacterTypeOfTheEnvironment)
{
    // Only LC_CTYPE is taken from the environment, with the usual
    // precedence; a locale the system lacks leaves the POSIX one, whose
    // ASCII has no U+269B.
    struct Case {
        std::vector<std::string> environment;
        bool utf8;
    };
    // LC_ALL beats LC_CTYPE, which beats LANG. The winner is decided before it is known to exist:
    // with LC_CTYPE=xx_YY.UTF-8 and LANG=C.UTF-8 the unknown locale is chosen, fails, and LANG is
    // not tried in its place.
    const Case cases[] = {
        {{"LC_ALL=C.UTF-8"}, true},
        {{"LC_CTYPE=C.UTF-8"}, true},
        {{"LANG=C.UTF-8"}, true},
        {{"LC_ALL=C.UTF-8", "LC_CTYPE=POSIX"}, true},
        {{"LC_CTYPE=C.UTF-8", "LANG=xx_YY.UTF-8"}, true},  // taking every category would fail as a whole
        {{"LC_CTYPE=C.UTF-8", "LC_ALL=POSIX"}, false},
        {{"LC_ALL=POSIX"}, false},
        {{"LC_ALL=xx_YY.UTF-8"}, false},
        {{"LC_CTYPE=xx_YY.UTF-8", "LANG=C.UTF-8"}, false},
        {{}, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        std::string settings;
        for (const std::string& setting : c.environment) settings += setting + " ";
        SCOPED_TRACE(settings);
        // A directory of its own for each row, so that no output file of an earlier row can
        // satisfy the checks on this one.
        const fs::path directory = caseDirectory("locale" + std::to_string(++number));
        const Ended ended = run(programLaunch(c.environment, directory));
        EXPECT_EQ(ended.out, "");
        if (c.utf8) {
            EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
            EXPECT_EQ(ended.err, "");
            EXPECT_EQ(contents(directory / outputName), pictureUtf8());
        } else {
            EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
            EXPECT_EQ(ended.err, invalidCharacterLine());
            // The encoder stops at the first character it cannot convert, yet the text before it
            // still reaches the file: 454 bytes in the POSIX locale.
            EXPECT_EQ(contents(directory / outputName), pictureBeforeFirstAtom());
        }
    }
}

TEST_F(ProgramTest, Iso88591LocaleStopsAtTheFirstAtomSymbol)
{
    const MadeLocale locale{"en_US", "ISO-8859-1"};
    // unusable() holds the reason when the locale cannot be used, and the test is then skipped
    // with that text, not failed.
    if (locale.unusable()) GTEST_SKIP() << *locale.unusable();

    const Ended ended = run(programLaunch(locale.environment()));

    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, invalidCharacterLine());
    // The text before the symbol is ASCII, which ISO-8859-1 encodes with the same bytes as UTF-8,
    // so no conversion of the expected text is needed.
    EXPECT_EQ(contents(output()), pictureBeforeFirstAtom());
}

TEST_F(ProgramTest, Gb18030LocaleGetsTheWholePictureThroughIconv)
{
    const MadeLocale locale{"zh_CN", "GB18030"};
    if (locale.unusable()) GTEST_SKIP() << *locale.unusable();
    // The expected bytes are made before the run, and their size is checked first: 2992 + 16 =
    // 3008, one byte more for each of the 16 symbols. A surprising conversion thus stops the test
    // before the program is judged by it.
    const std::string expected = converted(pictureUtf8(), "GB18030");
    // Each atom symbol takes four bytes in GB18030.
    ASSERT_EQ(expected.size(), pictureUtf8().size() + 16u);

    const Ended ended = run(programLaunch(locale.environment()));

    EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(contents(output()), expected);
}

TEST_F(ProgramTest, NameThatCannotBeEncodedFailsTheOpeningAndTouchesNoFile)
{
    // The two texts tell two failures apart: a name that converts badly, and a codeset for which
    // no converter can be opened at all.
    const std::string invalidName = "Morvane_Mandlebrot.txt: openFile: invalid argument (invalid character)";
    const std::string noEncoder = "Morvane_Mandlebrot.txt: openFile: invalid argument (Invalid argument)";
    struct Case {
        std::string codeset;
        std::string text;
    };
    const Case cases[] = {
        // Cut at its first NUL byte, the name would be "M", FE FF or empty.
        {"UTF-16LE", converted(invalidName, "UTF-16LE")},
        {"UTF-32LE", converted(invalidName, "UTF-32LE")},
        {"UTF-16", "\xFE\xFF" + converted(invalidName, "UTF-16BE")},
        {"UTF-32BE", converted(invalidName, "UTF-32BE")},
        // The text cannot be converted either, and goes out as ASCII: iconv does
        // not know the first codeset, and the second has no Latin letters.
        {"NO-SUCH-CODESET", noEncoder},
        {"ISO_5427", invalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeset);
        const MadeLocale locale{AsciiCalled{c.codeset}};
        // Skipping inside the loop leaves the whole test, so the rows after an unusable locale are
        // not run either.
        if (locale.unusable()) GTEST_SKIP() << *locale.unusable();
        const fs::path directory = caseDirectory(c.codeset);
        // A decoy: in UTF-16LE the name begins with the bytes 4D 00, and a C string cut at that
        // NUL would open and truncate this very file.
        writeFile(directory / "M", "unrelated");
        const Ended ended = run(programLaunch(locale.environment(), directory));
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        // Only the text after the program's name is in the locale's encoding. The prefix "Ostrale:
        // " and the final newline are plain ASCII bytes in each row.
        EXPECT_EQ(ended.err, "Ostrale: " + c.text + "\n");
        EXPECT_EQ(contents(directory / "M"), "unrelated");
        // The one entry allowed is the decoy M. A file created under a mangled name would raise
        // the count to two.
        EXPECT_EQ(std::distance(fs::directory_iterator{directory}, {}), 1) << "a file was created";
    }
}

TEST_F(ProgramTest, EbcdicLocaleGetsTheFileNameTheContentAndTheFailureTextConverted)
{
    const MadeLocale locale{"POSIX", "IBM037"};
    if (locale.unusable()) GTEST_SKIP() << *locale.unusable();

    const Ended ended = run(programLaunch(locale.environment()));

    const std::string text = "Morvane_Mandlebrot.txt: commitBuffer: invalid argument (invalid character)";
    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    // The message is converted to IBM037, but the program's name and the newline stay ASCII, so
    // the line mixes two encodings.
    EXPECT_EQ(ended.err, "Ostrale: " + converted(text, "IBM037") + "\n");
    // The name on disk is converted as well, so the file has to be looked up by its IBM037 bytes.
    // Unlike the names in the test above, this one converts without trouble, and the run gets as
    // far as the first atom symbol.
    EXPECT_EQ(contents(root() / converted(outputName, "IBM037")), converted(pictureBeforeFirstAtom(), "IBM037"));
}

TEST_F(ProgramTest, FailuresOfTheFileEndWithOneLineAndStatus1)
{
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> arrange;
        const char* operation;
        const char* kind;
        int errorNumber;
    };
    // The operation tells when the failure shows. /dev/full opens normally and refuses the data
    // with ENOSPC, and as the picture is written at the close, the line says hClose. The directory
    // and the FIFO without a reader already fail at the opening.
    const Case cases[] = {
        {"a directory in the way", [](const fs::path& d) { fs::create_directory(d / outputName); }, "openFile",
         "inappropriate type", EISDIR},
        {"a link to /dev/full", [](const fs::path& d) { fs::create_symlink("/dev/full", d / outputName); }, "hClose",
         "resource exhausted", ENOSPC},
        {"a FIFO without a reader", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / outputName).c_str(), 0666), 0); },
         "openFile", "does not exist", ENXIO},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path directory = caseDirectory("case" + std::to_string(++number));
        // Has to come before the run, since it puts the obstacle where the program will look for
        // its output file.
        c.arrange(directory);
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine("Ostrale", c.operation, c.kind, c.errorNumber));
    }
}

TEST_F(ProgramTest, UnwritablePlacesGivePermissionDeniedAndChangeNothing)
{
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> arrange;
        std::function<void(const fs::path&)> check;
    };
    const Case cases[] = {
        {"an unwritable directory", [](const fs::path& d) { fs::permissions(d, fs::perms(0555)); },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(fs::symlink_status(d / outputName))); }},
        {"an unwritable existing file",
         [](const fs::path& d) {
             // The directory is writable for anyone: only the file refuses.
             fs::permissions(d, fs::perms(0777));
             writeFile(d / outputName, "keep me");
             // Taken away after the write above: an ordinary user running the tests could not fill
             // a file that is already read-only.
             fs::permissions(d / outputName, fs::perms(0444));
         },
         [](const fs::path& d) {
             EXPECT_EQ(contents(d / outputName), "keep me");
             EXPECT_EQ(fs::status(d / outputName).permissions(), fs::perms(0444));
         }},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path directory = caseDirectory("case" + std::to_string(++number));
        c.arrange(directory);
        Launch launch = programLaunch({"LC_ALL=C.UTF-8"}, directory);
        launch.unprivileged = true;  // root may write anywhere
        // Uses Child directly instead of run(), because the set-up failure must be looked at
        // before the outcome: not being able to switch to another user skips the test.
        Child child{launch};
        if (!child.setupFailure().empty()) GTEST_SKIP() << "cannot run the program as nobody: " << child.setupFailure();
        const Ended ended = child.finish();
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine("Ostrale", "openFile", "permission denied", EACCES));
        c.check(directory);
    }
}

TEST_F(ProgramTest, FailureLineThatCannotBeWrittenLeavesStatus1)
{
    // The directory makes the opening fail, so that there is a failure line to write in each of
    // the three states of standard error.
    fs::create_directory(output());
    for (const StandardError where : {StandardError::Closed, StandardError::DiskFull, StandardError::ReaderGone}) {
        SCOPED_TRACE(static_cast<int>(where));
        Launch launch = programLaunch();
        launch.standardError = where;
        const Ended ended = run(launch);
        // A reader that went away must not end the process by SIGPIPE.
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        // The lost line must not turn up on standard output instead.
        EXPECT_EQ(ended.out, "");
    }
}

TEST_F(ProgramTest, EveryLackOfMemoryEndsWithOneLineAndStatus1)
{
    if (hasShadowMemory) GTEST_SKIP() << "a sanitizer cannot start in a small address space";
    const auto runWithin = [&](rlim_t pages) {
        Launch launch = programLaunch();
        launch.addressSpaceLimit = pages * 4096;
        return run(launch);
    };
    // The search keeps two bounds: a run with enough pages succeeds, one with tooFew does not.
    // Zero is taken as failing without a run, and the upper bound, 16384 pages or 64 MiB, is
    // checked before the loop relies on it.
    rlim_t tooFew = 0;
    rlim_t enough = 16384;
    ASSERT_TRUE(exitedWith(runWithin(enough), 0));
    // Halves the gap until the bounds are neighbours. From 16384 = 2^14 that takes 14 runs, the
    // first with 8192 pages.
    while (enough - tooFew > 1) {
        const rlim_t middle = (tooFew + enough) / 2;
        (exitedWith(runWithin(middle), 0) ? enough : tooFew) = middle;
    }

    // Down from there, page by page, until the loader gives up. On the way
    // setlocale and iconv_open fail too, which gives other lines.
    std::set<std::string> lines;
    for (rlim_t pages = tooFew; pages > 0; --pages) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        const Ended ended = runWithin(pages);
        // Status 127 comes from the dynamic loader when it cannot load the program's libraries;
        // with still fewer pages the program's own code would not be reached.
        if (exitedWith(ended, 127)) break;
        if (exitedWith(ended, 0)) continue;  // address randomisation moves the edge a little
        ASSERT_TRUE(exitedWith(ended, 1)) << shown(ended);
        // The first newline must also be the last byte, so exactly one line was written. The
        // prefix check matters for an empty text too: there find() gives npos and size() - 1 wraps
        // round to the same value.
        EXPECT_TRUE(ended.err.starts_with("Ostrale: ") && ended.err.find('\n') == ended.err.size() - 1) << ended.err;
        lines.insert(ended.err);
    }
    // At least one limit must hit an allocation outside any file operation, whose line names
    // neither file nor operation. The other lines vary with the system and are only checked for
    // their form.
    EXPECT_TRUE(lines.contains("Ostrale: resource exhausted (Cannot allocate memory)\n"))
        << testing::PrintToString(lines);
}

}  // namespace
