// Records the user can trust: the bytes checked are the bytes written (a file
// replaced or rewritten during a run), the trace never harms an image, the
// journal never loses or breaks a line, and outside text is shown and
// recorded safely.
#include "journal.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/files/images.hpp"
#include "flasher/protocol/trace.hpp"
#include "flasher/text/safe_text.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t FIRMWARE_AT = 0x10000;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

bool holds_at(const Bytes& flash, std::size_t offset, const Bytes& image) {
    return flash.size() >= offset + image.size() && std::equal(image.begin(), image.end(), flash.begin() + offset);
}

bool erased(const Bytes& flash) {
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

std::vector<std::string> request(const std::string& port, const std::string& firmware) {
    return {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub", "write-flash", "0x10000", firmware};
}

// The progress of a session, with a hand that tampers with the files at a
// chosen moment: the step line that holds `at`, or the bar's start.
class TamperingProgress final : public esprom::Progress {
public:
    TamperingProgress(std::string at, std::function<void()> tamper) : at_(std::move(at)), tamper_(std::move(tamper)) {}

    void step(std::string_view line) override {
        text_ << line << '\n';
        if (!at_.empty() && line.find(at_) != std::string_view::npos) act();
    }
    void begin_wait(std::string_view line) override { text_ << line << '\n'; }
    void still_waiting() override {}
    void end_wait() override {}
    void start_bar(std::uint64_t) override {
        if (at_.empty()) act();
    }
    void advance_bar(std::uint64_t) override {}
    void finish_bar() override {}

    std::string text() const { return text_.str(); }
    bool tampered() const { return tampered_; }

private:
    void act() {
        if (!tamper_) return;
        std::exchange(tamper_, nullptr)();
        tampered_ = true;
    }

    std::string at_;
    std::function<void()> tamper_;
    bool tampered_ = false;
    std::ostringstream text_;
};

// The content a file changes to in place: another application of the same
// size, written at a later modification time.
void rewrite_in_place(const fs::path& path, const Bytes& content) {
    const auto before = fs::last_write_time(path);
    testsupport::write_file(path, text_of(content));
    fs::last_write_time(path, before + std::chrono::seconds(2));
}

// A new file moved over the name, as a copy tool or a build does at its end.
void replace_by_rename(const fs::path& path, const Bytes& content) {
    const fs::path fresh = path.string() + ".new";
    testsupport::write_file(fresh, text_of(content));
    fs::rename(fresh, path);
}

}  // namespace

TEST(BytesCheckedAreBytesWritten, TamperingDuringARun) {
    const Bytes original = imagebuilder::application_of_size(40 * 1024, 1);
    const Bytes other = imagebuilder::application_of_size(40 * 1024, 2);
    const Bytes shorter = imagebuilder::application_of_size(20 * 1024, 3);
    struct Case {
        const char* name;
        std::string at;  // the step line where the file is touched; empty: the bar's start
        std::function<void(const fs::path&)> tamper;
        bool succeeds;
        const char* says;        // in the failure's message
        bool memory_untouched;   // the failure's last line
    };
    const std::vector<Case> cases = {
        {"replaced after the checks", "Puce détectée", [&](const fs::path& p) { replace_by_rename(p, other); }, true, "", false},
        {"rewritten in place at the first MD5", "à l'adresse 0x10000",
         [&](const fs::path& p) { rewrite_in_place(p, other); }, false, "a changé pendant le téléversement", true},
        // Each stretch is read, and compressed, before its erase: the change is seen first.
        {"cut short while written", "", [&](const fs::path& p) { rewrite_in_place(p, shorter); }, false,
         "a changé pendant le téléversement", true},
        {"removed while written", "", [&](const fs::path& p) { fs::remove(p); }, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path firmware = dir.path() / "firmware.bin";
        testsupport::write_file(firmware, text_of(original));
        simchip::SimulatedChip chip;
        TamperingProgress progress(c.at, [&] { c.tamper(firmware); });
        std::string message;
        try {
            esprom::flash(request(chip.device(), firmware.string()), progress);
        } catch (const esprom::FlashError& error) {
            message = error.what();
        }
        // The hand did come, and left the file other than the bytes checked.
        ASSERT_TRUE(progress.tampered()) << "the file was never touched:\n" << progress.text();
        ASSERT_TRUE(!fs::exists(firmware) || testsupport::read_file(firmware) != text_of(original));
        const Bytes flash = chip.flash();
        if (c.succeeds) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(holds_at(flash, FIRMWARE_AT, original)) << "the checked bytes reached the chip";
        } else {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_FALSE(holds_at(flash, FIRMWARE_AT, other)) << "no unchecked byte reached the chip";
            const std::string last = message.substr(message.rfind('\n') + 1);
            EXPECT_EQ(last, c.memory_untouched ? "La mémoire de la carte n'a pas été modifiée."
                                               : "La mémoire de la carte a été réécrite en partie : relancez le "
                                                 "téléversement avant d'utiliser la carte.");
            if (c.memory_untouched) {
                EXPECT_TRUE(erased(flash));
            }
        }
    }
}

// The station's way: the files opened and checked once for a batch, then
// every board written from them. A file replaced between boards changes
// nothing for the batch, and the journal's MD5 is the one each board got;
// a file rewritten in place stops the next board.
TEST(BytesCheckedAreBytesWritten, EveryBoardOfABatchGetsTheCheckedBytes) {
    const Bytes original = imagebuilder::application_of_size(24 * 1024, 4);
    const Bytes other = imagebuilder::application_of_size(24 * 1024, 5);
    testsupport::TempDir dir;
    const fs::path firmware = dir.path() / "firmware.bin";
    testsupport::write_file(firmware, text_of(original));
    const std::vector<esprom::ImageRequest> files = {{FIRMWARE_AT, firmware.string()}};
    const std::vector<esprom::Image> images = esprom::prepare_images(files);
    const std::string checked_md5 = images[0].md5;

    simchip::SimulatedChip first;
    TamperingProgress first_progress("Vérification", [&] { replace_by_rename(firmware, other); });
    esprom::flash_prepared(request(first.device(), firmware.string()), images, first_progress);
    ASSERT_TRUE(first_progress.tampered());
    ASSERT_EQ(testsupport::read_file(firmware), text_of(other));
    simchip::SimulatedChip second;
    TamperingProgress second_progress("", nullptr);
    esprom::flash_prepared(request(second.device(), firmware.string()), images, second_progress);
    EXPECT_TRUE(holds_at(first.flash(), FIRMWARE_AT, original));
    EXPECT_TRUE(holds_at(second.flash(), FIRMWARE_AT, original));
    EXPECT_EQ(journal_files(images)[2].md5, checked_md5);
    EXPECT_EQ(journal_files(images)[0].md5, "");

    // The next batch opens the new file; the one rewritten in place during it stops its next board.
    const std::vector<esprom::Image> next = esprom::prepare_images(files);
    EXPECT_NE(next[0].md5, checked_md5);
    rewrite_in_place(firmware, original);
    simchip::SimulatedChip third;
    TamperingProgress third_progress("", nullptr);
    try {
        esprom::flash_prepared(request(third.device(), firmware.string()), next, third_progress);
        ADD_FAILURE() << "a file rewritten during the batch was written";
    } catch (const esprom::FlashError& error) {
        EXPECT_NE(std::string(error.what()).find("a changé pendant le téléversement"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(erased(third.flash()));
}

TEST(TraceSafety, TheTraceNeverTakesAnImageOrSomethingElseThanAFile) {
    const Bytes firmware_bytes = imagebuilder::application_of_size(8 * 1024, 6);
    testsupport::TempDir dir;
    const fs::path firmware = dir.path() / "firmware.bin";
    testsupport::write_file(firmware, text_of(firmware_bytes));
    fs::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_hard_link(firmware, dir.path() / "same-file.bin");
    struct Case {
        fs::path trace;
        std::string says;
    };
    const std::vector<Case> cases = {
        {firmware, "Le fichier de trace « " + firmware.string() + " » est l'image « " + firmware.string() + " »"},
        {dir.path() / "same-file.bin", "est l'image"},
        {dir.path() / "folder", "n'est pas un fichier : c'est un dossier."},
        {dir.path() / "fifo", "n'est pas un fichier : c'est un tube nommé (FIFO)."},
        {"/dev/null", "n'est pas un fichier : c'est un périphérique."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        simchip::SimulatedChip chip;
        std::vector<std::string> args = request(chip.device(), firmware.string());
        args.insert(args.begin(), {"--trace", c.trace.string()});
        TamperingProgress progress("", nullptr);
        try {
            esprom::flash(args, progress);
            ADD_FAILURE() << "accepted";
        } catch (const esprom::FlashError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            EXPECT_TRUE(std::string(error.what()).ends_with("La mémoire de la carte n'a pas été modifiée."));
        }
        EXPECT_EQ(testsupport::read_file(firmware), text_of(firmware_bytes)) << "the image is whole";
        EXPECT_TRUE(erased(chip.flash()));
    }
}

TEST(TraceSafety, ATraceThatCannotBeWrittenIsSaidOnceAndTheFlashingGoesOn) {
    // A size limit for files (ulimit -f) past the trace's first lines; the
    // program ignores SIGXFSZ, as handle_interruptions() has it.
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "trace.txt").string();
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    testing::internal::CaptureStderr();
    {
        esprom::Trace trace(path);
        rlimit limited = previous;
        limited.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        for (int i = 0; i < 500 && trace.enabled(); ++i) trace.event("speed 460800");
        for (int i = 0; i < 5; ++i) trace.event("speed 460800");
        EXPECT_FALSE(trace.enabled());
        ::setrlimit(RLIMIT_FSIZE, &previous);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(said, "Attention : la trace « " + path + " » ne peut plus être écrite (disque plein, ou taille des "
                    "fichiers limitée par le système ?) : le téléversement continue sans elle.\n");
}

// A trace replaces an earlier trace and nothing else, and follows no link:
// pointed at the journal, it would destroy the production record.
TEST(TraceSafety, ATraceReplacesOnlyAnEarlierTraceAndFollowsNoLink) {
    testsupport::TempDir dir;
    const fs::path journal = dir.path() / "flash-station-journal.csv";
    const std::string record = "\xEF\xBB\xBF" "Date;Port\r\n2026-01-01;/dev/ttyUSB0\r\n";
    testsupport::write_file(journal, record);
    const fs::path earlier = dir.path() / "earlier.txt";
    { esprom::Trace trace(earlier.string()); trace.event("an earlier session"); }
    fs::create_symlink(journal, dir.path() / "link-to-journal.txt");
    fs::create_symlink(earlier, dir.path() / "link-to-trace.txt");
    testsupport::write_file(dir.path() / "empty.txt", "");
    struct Case {
        fs::path trace;
        std::string refused;  // empty: taken
    };
    const std::vector<Case> cases = {
        {journal, "existe déjà et n'est pas une trace de ce programme : il n'est pas remplacé."},
        {dir.path() / "link-to-journal.txt", "est un lien : la trace ne suit pas les liens."},
        {dir.path() / "link-to-trace.txt", "est un lien : la trace ne suit pas les liens."},
        {earlier, ""},
        {dir.path() / "empty.txt", ""},
        {dir.path() / "new.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace.string());
        std::string message;
        try {
            esprom::Trace trace(c.trace.string());
            trace.event("this session");
        } catch (const esprom::FlashError& error) {
            message = error.what();
        }
        if (c.refused.empty()) {
            EXPECT_EQ(message, "");
            const std::string text = testsupport::read_file(c.trace);
            EXPECT_TRUE(text.starts_with(
                "# esp32-rom-flash trace (time in ms; > to the chip, < from the chip, = on the line)\n"))
                << text;
            EXPECT_EQ(text.find("an earlier session"), std::string::npos) << text;
        } else {
            EXPECT_NE(message.find(c.refused), std::string::npos) << message;
        }
        EXPECT_EQ(testsupport::read_file(journal), record);
    }
}

TEST(SafeText, ControlBytesAndInvalidUtf8AreReplacedValidNamesStay) {
    const std::string sign = "�";  // U+FFFD, the replacement character
    struct Case {
        std::string text;
        std::string safe;
    };
    for (const Case& c : std::vector<Case>{
             {"café été « x »", "café été « x »"},
             {"/dev/ttyUSB0", "/dev/ttyUSB0"},
             {"\x1b[2Jfw.bin", sign + "[2Jfw.bin"},
             {"a\tb\nc\rd\x7f", "a" + sign + "b" + sign + "c" + sign + "d" + sign},
             {"\xc2\x9b" "31m", sign + "31m"},            // C1 CSI, as UTF-8
             {"caf\xe9", "caf" + sign},                   // Latin-1, not UTF-8
             {"\xc0\xaf", sign + sign},                   // overlong
             {"\xed\xa0\x80", sign + sign + sign},        // surrogate
             {"\xe2\x82", sign + sign},                   // cut short
             {"😀", "😀"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(esprom::safe_text(c.text), c.safe);
    }
    EXPECT_EQ(esprom::in_quotes("\x1b]0;titre\x07"), "« " + sign + "]0;titre" + sign + " »");
}

TEST(SafeText, JournalFieldsAreShownAsText) {
    const std::string sign = "�";  // U+FFFD, the replacement character
    struct Case {
        std::string text;
        std::string field;
    };
    for (const Case& c : std::vector<Case>{
             {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
             {"+33 6", "\"'+33 6\""},
             {"-1", "\"'-1\""},
             {"@SUM(A1)", "\"'@SUM(A1)\""},
             {"\tcafé", "\"'" + sign + "café\""},
             {"a;b", "\"a;b\""},
             {"ligne 1\r\nligne 2\nfin", "\"ligne 1 ligne 2 fin\""},
             {"\x1b[31mrouge", "\"" + sign + "[31mrouge\""},
             {"24:0a:c4:00:00:01", "\"24:0a:c4:00:00:01\""},
             {"2026-12-16T10:11:12+01:00", "\"2026-12-16T10:11:12+01:00\""},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(journal_field(c.text), c.field);
    }
}

namespace {

JournalEntry board_entry(const std::string& port) {
    return JournalEntry{.time = {.local = "2026-12-16T10:11:12", .utc_offset = "UTC+01:00"},
                        .port = port,
                        .mac = "24:0a:c4:00:00:01",
                        .plan = "Seulement le firmware",
                        .files = {JournalFile{}, JournalFile{}, JournalFile{.md5 = "41c1b73aceddb4a9b026c4da4d396082"}},
                        .result = JournalResult::failed,
                        .message = "La carte ne répond pas sur « " + port + " ».\nLa mémoire de la carte n'a pas été modifiée."};
}

const std::string BOM = "\xEF\xBB\xBF";

// A small filesystem of its own (tmpfs), where the test may mount one.
class SmallFilesystem {
public:
    SmallFilesystem(const fs::path& at, std::size_t bytes, unsigned long flags = 0) : at_(at) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount(at_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Fills the filesystem of `dir` until it has no room left.
void fill(const fs::path& dir) {
    FILE* filler = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(512, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
}

}  // namespace

TEST(JournalIntegrity, ReplacedOrMovedDuringARunEachLineGoesToTheFileAtThePath) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "flash-station-journal.csv";
    Journal journal(path.string());
    ASSERT_TRUE(journal.append(board_entry("/dev/ttyUSB0")));

    // A spreadsheet saving over it: a new file renamed onto the name.
    testsupport::write_file(dir.path() / "saved.csv", BOM + journal_header() + journal_line(board_entry("/dev/ttyUSB0")));
    const fs::path old_copy = dir.path() / "old.csv";
    fs::create_hard_link(path, old_copy);  // the file the journal had open, still reachable
    fs::rename(dir.path() / "saved.csv", path);
    ASSERT_TRUE(journal.append(board_entry("/dev/ttyUSB1")));
    EXPECT_EQ(testsupport::read_file(path), BOM + journal_header() + journal_line(board_entry("/dev/ttyUSB0")) +
                                                journal_line(board_entry("/dev/ttyUSB1")));
    EXPECT_EQ(testsupport::read_file(old_copy), BOM + journal_header() + journal_line(board_entry("/dev/ttyUSB0")))
        << "the replaced file never gets a line";

    // Moved away: the next line starts a new journal at the path, with its header.
    fs::rename(path, dir.path() / "moved.csv");
    ASSERT_TRUE(journal.append(board_entry("/dev/ttyUSB2")));
    EXPECT_EQ(testsupport::read_file(path), BOM + journal_header() + journal_line(board_entry("/dev/ttyUSB2")));
}

TEST(JournalIntegrity, AFifoOrADeviceIsRefusedWithoutWaiting) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.csv").c_str(), 0600), 0);
    EXPECT_THROW(Journal((dir.path() / "fifo.csv").string()), std::runtime_error);
    EXPECT_THROW(Journal("/dev/null"), std::runtime_error);
    fs::create_directory(dir.path() / "folder.csv");
    EXPECT_THROW(Journal((dir.path() / "folder.csv").string()), std::runtime_error);
}

// Why a journal cannot be opened, as the system says it: the reason given
// is the true one, with what to do.
TEST(JournalIntegrity, AJournalThatCannotBeOpenedGivesTheTrueReason) {
    testsupport::TempDir dir;
    const auto reason_for = [](const fs::path& path) -> std::string {
        try {
            Journal journal(path.string());
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(opened)";
    };
    fs::create_directory(dir.path() / "folder.csv");
    EXPECT_EQ(reason_for(dir.path() / "folder.csv"),
              "un dossier porte ce nom. Renommez ou déplacez ce dossier, puis relancez le programme.");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.csv").c_str(), 0600), 0);
    const std::string not_a_file =
        "ce nom est pris par autre chose qu'un fichier. Renommez-le ou déplacez-le, puis relancez le programme.";
    EXPECT_EQ(reason_for(dir.path() / "fifo.csv"), not_a_file);
    EXPECT_EQ(reason_for("/dev/null"), not_a_file);

    const SmallFilesystem read_only(dir.path() / "read-only", 4096, MS_RDONLY);
    const SmallFilesystem full(dir.path() / "full", 4096);
    if (!read_only.mounted() || !full.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here";
    EXPECT_EQ(reason_for(dir.path() / "read-only" / "journal.csv"),
              "le dossier est en lecture seule, ou votre compte n'a pas le droit d'y écrire. Copiez le dossier du "
              "programme ailleurs (sur le bureau, par exemple), puis relancez-le de là.");
    fill(dir.path() / "full");
    EXPECT_EQ(reason_for(dir.path() / "full" / "journal.csv"),
              "le disque est plein. Libérez de la place, puis relancez le programme.");
}

TEST(JournalIntegrity, OnAFullDiskALineIsWholeOrNotAtAll) {
    testsupport::TempDir dir;
    constexpr std::size_t PAGE = 4096;
    const SmallFilesystem small(dir.path() / "small", 2 * PAGE);
    if (!small.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here";
    const fs::path path = dir.path() / "small" / "flash-station-journal.csv";
    Journal journal(path.string());
    // Lines up to the end of the journal's first page, so that the next one
    // needs a page the disk no longer has.
    const std::string line = journal_line(board_entry("/dev/ttyUSB0"));
    while (fs::file_size(path) + line.size() <= PAGE) ASSERT_TRUE(journal.append(board_entry("/dev/ttyUSB0")));
    const std::string before = testsupport::read_file(path);
    fill(dir.path() / "small");

    EXPECT_FALSE(journal.append(board_entry("/dev/ttyUSB1")));
    EXPECT_EQ(testsupport::read_file(path), before) << "no broken line left";

    fs::remove(dir.path() / "small" / "filler");
    EXPECT_TRUE(journal.append(board_entry("/dev/ttyUSB2")));
    EXPECT_EQ(testsupport::read_file(path), before + journal_line(board_entry("/dev/ttyUSB2")))
        << "the next line never sticks to a broken one";
}

// A link swapped in for the journal between batches is not followed (the next
// line, with a project name its author chose, would go to any file the
// station may write); a journal that was a link from the start still is.
TEST(JournalIntegrity, ALinkPutInTheJournalsPlaceIsNotFollowed) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "flash-station-journal.csv";
    const fs::path target = dir.path() / "target.txt";
    testsupport::write_file(target, "precious\n");
    Journal journal(path.string());
    ASSERT_TRUE(journal.append(board_entry("/dev/ttyUSB0")));
    fs::rename(path, dir.path() / "moved.csv");
    fs::create_symlink(target, path);
    EXPECT_FALSE(journal.append(board_entry("/dev/ttyUSB1")));
    EXPECT_EQ(testsupport::read_file(target), "precious\n");

    // Kept on another disk, say, through a link made before the station started.
    const fs::path linked = dir.path() / "linked.csv";
    const fs::path kept = dir.path() / "kept.csv";
    fs::create_symlink(kept, linked);
    Journal through_link(linked.string());
    ASSERT_TRUE(through_link.append(board_entry("/dev/ttyUSB2")));
    EXPECT_EQ(testsupport::read_file(kept), BOM + journal_header() + journal_line(board_entry("/dev/ttyUSB2")));
}

// Stations that share a journal: its header is written once, whichever
// finds it empty first, with every line whole after it.
TEST(JournalIntegrity, StationsSharingANewJournalWriteItsHeaderOnce) {
    testsupport::TempDir dir;
    constexpr int STATIONS = 4;
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; ++round) {
        const fs::path path = dir.path() / ("journal-" + std::to_string(round) + ".csv");
        testsupport::write_file(path, "");
        std::vector<std::unique_ptr<Journal>> journals;
        for (int i = 0; i < STATIONS; ++i) journals.push_back(std::make_unique<Journal>(path.string()));
        // Emptied again once every station has it open: each append finds it empty, as they start together.
        fs::resize_file(path, 0);
        std::vector<std::thread> stations;
        for (int i = 0; i < STATIONS; ++i) {
            stations.emplace_back([&, i] { EXPECT_TRUE(journals[i]->append(board_entry("/dev/ttyUSB" + std::to_string(i)))); });
        }
        for (std::thread& station : stations) station.join();
        const std::string text = testsupport::read_file(path);
        ASSERT_TRUE(text.starts_with(BOM + journal_header())) << text;
        EXPECT_EQ(text.find(journal_header(), BOM.size() + 1), std::string::npos) << text;
        EXPECT_EQ(text.size(), BOM.size() + journal_header().size() + STATIONS * journal_line(board_entry("/dev/ttyUSB0")).size());
    }
}
