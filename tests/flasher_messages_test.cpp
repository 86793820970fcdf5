// The flasher's French messages as a user reads them, held to the same rules
// all at once: numbers grouped by three ("5 000 octets"), ports and file names
// in « », the advice to restart the program worded one way, and every failure
// of a flashing ending with what became of the board's memory. The messages
// are gathered from the situations that produce them, in one table.
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/line/port_errors.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/line/serial_line.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

namespace ib = imagebuilder;
using namespace std::chrono_literals;

namespace {

// The port named where no simulated board takes part. Runs on a simulated chip use chip.device()
// instead, so their expected names differ from this one.
const std::string PORT = "/dev/ttyUSB7";
// The two sentences a flashing's failure may end with, compared letter for letter. A rewording in
// the flasher has to be repeated here, or the failures that use it are reported as having no
// ending.
const std::vector<std::string> MEMORY_ENDINGS = {
    "La mémoire de la carte n'a pas été modifiée.",
    "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.",
};

// One row of the table. Rows are filled by position, so the order of the fields matters, and a row
// that stops after `names` gets no check of its ending or its folder.
struct Said {
    std::string situation;
    std::string message;
    std::vector<std::string> names;  // ports and files the message may name
    bool ends_with_memory = false;   // a flashing's failure, as the user finally reads it
    std::string folder;              // a folder that the message names its files without
};

// The cast matters here and below: the French text holds UTF-8 bytes above 0x7F, negative where
// char is signed, and the <cctype> functions are undefined for negative values other than EOF.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Whether `at` lies inside a « ... » quotation.
bool quoted_at(const std::string& text, std::size_t at) {
    // Compares the nearest opening and closing marks at or before `at`. In "« a » b", the b has
    // its last closing mark after its last opening one, so it is outside; the a has no closing
    // mark before it, so it is inside.
    const auto opened = text.rfind("« ", at);
    if (opened == std::string::npos) return false;
    const auto closed_before = text.rfind(" »", at);
    return closed_before == std::string::npos || closed_before < opened;
}

// A run of four digits or more that is a number to be grouped: not a name
// quoted as given, a word (esp8266), a 0x... value, a digest, or a speed
// (written as --baud takes it).
std::string ungrouped_number(const std::string& text) {
    // Looks at one run of digits at a time and returns the first that breaks the rule, or an empty
    // string. A grouped "5 000" is seen as two runs, of one and three digits, both too short to
    // count.
    for (std::size_t at = 0; at < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // Widens the run to the whole token around it. From the digits of 0x12345678 the walk left
        // passes the x and reaches the 0, so the token starts with "0x". Only the walk left
        // accepts an x.
        std::size_t token_start = at;
        while (token_start > 0 && (is_hex_digit(text[token_start - 1]) || text[token_start - 1] == 'x')) --token_start;
        std::size_t token_end = end;
        while (token_end < text.size() && is_hex_digit(text[token_end])) ++token_end;
        const std::string token = text.substr(token_start, token_end - token_start);
        // Sixteen characters or more count as a digest: an MD5 has 32 hexadecimal digits, and the
        // digit runs inside it are no numbers to group.
        const bool hex_value = token.starts_with("0x") || token.size() >= 16;
        // The walk left stops at the first letter that is no hexadecimal digit. In esp8266 it
        // stops after the p, so the token is "8266" and the letter before it marks a word. The
        // second test is for a token that itself begins with a letter from a to f.
        const bool word = (token_start > 0 && is_letter(text[token_start - 1])) || is_letter(text[token_start]);
        // At most 18 digits are converted, since std::stoull throws on a value too large for its
        // type and a digest may hold a long run of digits. Eighteen digits always fit in 64 bits.
        const unsigned long long value = std::stoull(text.substr(at, std::min<std::size_t>(end - at, 18)));
        const bool speed = esprom::is_supported_baud(static_cast<unsigned>(value)) || text.compare(end, 6, " bauds") == 0;
        if (end - at >= 4 && !hex_value && !word && !speed && !quoted_at(text, at)) return text.substr(at, end - at);
        // Goes on after the whole token, not just after the digits, so that the rest of a digest
        // is not looked at again as a shorter token.
        at = token_end > end ? token_end : end;
    }
    return {};
}

// An occurrence of `name` outside « ».
bool names_unquoted(const std::string& text, const std::string& name) {
    // Every occurrence is checked, since a message may quote a name once and leave it bare later.
    // An occurrence passes when it lies after an opening mark, a closing mark follows it, and no
    // new quotation opens between the two. The name need not fill the quotation: a file name
    // inside a quoted path passes.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + name.size())) {
        const auto closed = text.find(" »", at + name.size());
        if (!quoted_at(text, at) || closed == std::string::npos || text.find("« ", at) < closed) return true;
    }
    return false;
}

// Turns the outcome of an action into text. An action that does not throw gives "(no failure)",
// which the rules test refuses, so a situation that unexpectedly succeeds is noticed instead of
// being checked as a message.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

// A file of `bytes` in `dir`, named `name`.
std::string file(const testsupport::TempDir& dir, const std::string& name, const ib::Bytes& bytes) {
    // The bytes are copied by iterators, so zero bytes in an image do not cut the content short.
    testsupport::write_file(dir.path() / name, std::string(bytes.begin(), bytes.end()));
    return (dir.path() / name).string();
}

// Builds the flasher's arguments, the address and path pairs coming last. With an empty list it
// gives only the part before them, for callers that append pairs held in a vector.
std::vector<std::string> request(const std::string& port, std::initializer_list<std::string> images,
                                 const std::string& baud = "460800") {
    std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", baud, "write-flash"};
    args.insert(args.end(), images.begin(), images.end());
    return args;
}

// The failure of a flashing on a simulated board with `faults`, through its
// pseudo-terminal (no modem lines) or through its reset circuit.
Said flashing_failure(const std::string& situation, const simchip::Faults& faults, const std::vector<std::string>& args_tail,
                      std::vector<std::string> names, bool reset_circuit = false) {
    simchip::Config config;
    config.faults = faults;
    config.board.auto_reset = reset_circuit;
    // Each call has its own chip, so the faults and the flash content of one situation do not
    // carry over to the next.
    simchip::SimulatedChip chip(config);
    std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--baud", "460800", "write-flash"};
    args.insert(args.end(), args_tail.begin(), args_tail.end());
    std::ostringstream progress;
    const std::string message = failure_of([&] {
        // Without a reset circuit the flasher opens the chip's device by its path. With one, the
        // third argument supplies the line, and the path handed to it is ignored in favour of this
        // chip.
        if (!reset_circuit) return esprom::flash(args, progress);
        esprom::flash(args, progress, [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); });
    });
    // The device's name is known only once the chip exists, so it is added here and not by the
    // caller. It then falls under the same quoting rule as the files.
    names.push_back(chip.device());
    return {situation, message, names, true};
}

// Collects the messages in order: the port errors and ROM codes as bare texts, then refused
// requests and files, then failures with a simulated board, then chosen lines of progress. The
// temporary directory goes away on return, which is fine because the rows hold only strings.
std::vector<Said> everything_said() {
    testsupport::TempDir dir;
    const std::string firmware = file(dir, "firmware.bin", ib::application_of_size(70 * 1024, 1));
    const std::string data = file(dir, "data.bin", ib::Bytes(20 * 1024, 0x00));
    std::vector<Said> said;

    // The port.
    for (const auto& [situation, error] : std::vector<std::pair<std::string, esprom::FlashError>>{
             {"port missing", esprom::port_missing(PORT)},
             {"port forbidden", esprom::port_forbidden(PORT)},
             {"port busy", esprom::port_busy(PORT)},
             {"not a port", esprom::not_a_port(PORT)},
             {"port gone", esprom::port_gone(PORT)},
             {"port blocked", esprom::port_blocked(PORT)},
             {"open timed out", esprom::port_open_timed_out(PORT)},
             {"no resources", esprom::port_no_resources(PORT)},
             {"device failed", esprom::port_device_failed(PORT)},
             {"cannot open", esprom::port_cannot_open(PORT, "Input/output error")},
             {"port error", esprom::port_error(PORT, "Input/output error")},
             {"speed unsupported", esprom::speed_unsupported(250000)},
             {"speed refused", esprom::speed_refused(PORT, 921600)},
             {"speed changed", esprom::speed_changed(PORT, 921600, 115200)},
         }) {
        // These texts come straight from the functions that word them, not from a flashing, so no
        // memory ending is asked of them. PORT is listed even for a message that may not name it:
        // a name that does not occur passes.
        said.push_back({situation, error.what(), {PORT}});
    }
    for (const std::uint8_t code : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x42}) {
        said.push_back({"ROM error " + std::to_string(code), esprom::rom_error_text(code), {}});
    }

    // The request.
    for (const auto& args : std::vector<std::vector<std::string>>{
             request(PORT, {"0x10800", firmware}),
             request(PORT, {"0x10000", firmware}, "250000"),
             {"--chip", "esp8266", "--port", PORT, "write-flash", "0x10000", firmware},
             {"--chip", "esp32", "--port", PORT, "--verbose", "write-flash", "0x10000", firmware},
         }) {
        // The last but one argument is the address, which labels the row: "request 0x10800" for
        // the first. That address is 0x800 past a multiple of 4096. The other requests differ by
        // their speed, their chip and an extra option.
        std::ostringstream progress;
        said.push_back({"request " + args[args.size() - 2], failure_of([&] { esprom::flash(args, progress); }),
                        {PORT, firmware}});
    }

    // The files, refused before the port is opened.
    ib::Bytes cut = ib::application_of_size(70 * 1024, 2);
    // Keeps the first 50 KiB of a 70 KiB application, so its beginning is still that of an
    // application and only its end is gone.
    cut.resize(50 * 1024);
    ib::ImageOptions s3;
    s3.chip_id = 0x0009;
    // Each entry is a situation and its address and path pairs. Two of them rest on sums: 0xFFF000
    // leaves 4096 bytes below 16 MiB, so 5000 bytes run 904 past it; and 20 KiB at 0x100000 reach
    // 0x105000, so the file at 0x104000 starts inside them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> refusals = {
        {"missing file", {"0x10000", (dir.path() / "absent.bin").string()}},
        {"empty file", {"0x10000", file(dir, "empty.bin", {})}},
        {"text file", {"0x10000", file(dir, "notes.txt", ib::Bytes{'v', 'e', 'r', 's', 'i', 'o', 'n', ' ', '2', '\n'})}},
        {"past the flash", {"0xFFF000", file(dir, "big.bin", ib::Bytes(5000, 0x00))}},
        {"overlap", {"0x100000", data, "0x104000", file(dir, "other.bin", ib::Bytes(100, 0x00))}},
        {"cut short", {"0x10000", file(dir, "cut.bin", cut)}},
        {"another chip", {"0x10000", file(dir, "s3.bin", ib::application({}, ib::AppDescription{}, s3))}},
        {"a bootloader at 0x10000", {"0x10000", file(dir, "bootloader.bin", ib::bootloader({}))}},
        {"too big for its partition",
         {"0x8000", file(dir, "partitions.bin", ib::partition_table(ib::single_app_partitions())), "0x10000",
          file(dir, "huge.bin", ib::application_of_size(1100 * 1024, 3))}},
    };
    for (const auto& [situation, tail] : refusals) {
        std::vector<std::string> names = {PORT};
        for (const std::string& path : tail) {
            // Addresses are told from paths by their "0x". Only the file's own name is expected,
            // without its folder; it is also found inside the whole path quoted for the missing
            // file.
            if (!path.starts_with("0x")) names.push_back(std::filesystem::path(path).filename().string());
        }
        // A vector cannot be passed as the initializer list that request() takes, so the pairs are
        // appended to a request without images.
        std::vector<std::string> args = request(PORT, {});
        args.insert(args.end(), tail.begin(), tail.end());
        std::ostringstream progress;
        // Only a file that is not there is named by its whole path: where it was looked for.
        const std::string folder = situation == "missing file" ? "" : dir.path().string();
        said.push_back({situation, failure_of([&] { esprom::flash(args, progress); }), names, true, folder});
    }

    // The board and its line.
    const auto with = [](auto set) {
        // Gives a default set of faults changed by `set`, so each situation below shows only the
        // fault it is about.
        simchip::Faults f;
        set(f);
        return f;
    };
    const std::vector<std::string> firmware_at_app = {"0x10000", firmware};
    said.push_back(flashing_failure("no board", with([](auto& f) { f.silent = true; }), firmware_at_app, {"firmware.bin"}));
    said.push_back(flashing_failure("no board, USB adapter", with([](auto& f) { f.silent = true; }), firmware_at_app,
                                    {"firmware.bin"}, true));
    said.push_back(flashing_failure("application running", with([](auto& f) { f.normal_boot = true; }), firmware_at_app,
                                    {"firmware.bin"}));
    said.push_back(flashing_failure("ESP32-S3", with([](auto& f) { f.magic = simchip::ESP32S3_MAGIC; }), firmware_at_app,
                                    {"firmware.bin"}));
    said.push_back(flashing_failure("unknown chip", with([](auto& f) { f.magic = 0x12345678; }), firmware_at_app,
                                    {"firmware.bin"}));
    said.push_back(flashing_failure("silent mid-write", with([](auto& f) { f.stop_answering_after_blocks = 3; }),
                                    firmware_at_app, {"firmware.bin"}));
    said.push_back(flashing_failure("unplugged mid-write", with([](auto& f) { f.vanish_after_blocks = 3; }),
                                    firmware_at_app, {"firmware.bin"}));
    // Two sectors of one repeated byte, with the corrupted address at offset 5 of the file, well
    // inside what is written.
    const std::string pattern = file(dir, "pattern.bin", ib::Bytes(8192, 0xA5));
    said.push_back(flashing_failure("stuck bit", with([](auto& f) { f.corrupt_flash_at = 0x100000 + 5; }),
                                    {"0x100000", pattern}, {"pattern.bin"}));
    // The requested 460800 bauds are above this limit. Here the flashing is expected to fail,
    // while the run below, limited to 230400, has to succeed.
    said.push_back(flashing_failure("speed does not hold", with([](auto& f) { f.damaged_above_baud = 115200; }),
                                    firmware_at_app, {"firmware.bin"}));
    simchip::Config small_flash;
    // One MiB of flash is 0x100000 bytes, so the write to 0x100000 starts at the first address the
    // chip does not have. The inner block lets `chip` be declared again further down.
    small_flash.flash_size = 1024 * 1024;
    {
        simchip::SimulatedChip chip(small_flash);
        std::ostringstream progress;
        said.push_back({"chip error",
                        failure_of([&] { esprom::flash(request(chip.device(), {"0x100000", data}), progress); }),
                        {chip.device(), "data.bin"}, true});
    }

    // What the progress says besides steps: the held replies, the slower speed.
    simchip::Config held;
    held.board.auto_reset = true;
    held.board.adapter_latency = 16ms;
    // The flashing asks for 460800 bauds and must settle for less, yet succeed: no failure_of
    // surrounds the call, so an exception would leave this function and fail the test.
    held.faults.damaged_above_baud = 230400;
    simchip::SimulatedChip chip(held);
    std::ostringstream progress;
    esprom::flash(request(chip.device(), {"0x100000", data}), progress,
                  [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); });
    // ... and the blocks that did not get through, and where the writing went on.
    const auto said_of_blocks = [&](const std::string& text, const std::string& port) {
        // Keeps only the lines with one of these four beginnings. If the flasher words such a line
        // differently, it drops out of the table without a failure here; only the repaired faults
        // below have their lines asserted.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Les réponses") || line.starts_with("La liaison") || line.starts_with("  Paquet") ||
                line.starts_with("  Réponse de la carte")) {
                // The row leaves ends_with_memory false, because a progress line does not report
                // the end of a flashing. All three names are offered whichever run the line came
                // from.
                said.push_back({"progress: " + line.substr(0, 20), line, {port, "data.bin", "firmware.bin"}});
            }
        }
    };
    said_of_blocks(progress.str(), chip.device());
    // One plain line per fault repaired in place.
    const std::vector<std::pair<simchip::Faults, std::string>> repaired = {
        {with([](auto& f) { f.bad_checksum_on_block = 2; }), "  Paquet abîmé sur la liaison : renvoyé.\n"},
        {with([](auto& f) { f.lose_reply_to_block = 2; }), "  Réponse de la carte perdue : paquet renvoyé.\n"},
        {with([](auto& f) {
             f.late_reply_to_block = 2;
             f.late_reply_by = 600ms;
         }),
         "  Réponse de la carte arrivée en retard : écriture poursuivie.\n"},
    };
    for (const auto& [faults, line] : repaired) {
        simchip::Config config;
        config.faults = faults;
        simchip::SimulatedChip faulty(config);
        std::ostringstream written;
        // Raw blocks: the late reply's time falls within its block's margin.
        std::vector<std::string> args = request(faulty.device(), {"0x10000", firmware});
        // The option comes after the images here, behind write-flash and its pairs.
        args.push_back("--no-compress");
        esprom::flash(args, written);
        EXPECT_NE(written.str().find(line), std::string::npos) << written.str();
        said_of_blocks(written.str(), faulty.device());
    }
    return said;
}

}  // namespace

TEST(FlasherMessages, FollowTheSameRules) {
    const std::vector<Said> said = everything_said();
    // The rows before the progress lines already number 46: 14 port errors, 9 ROM codes, 4
    // requests, 9 refused files and 10 failures with a board. The bound keeps the loop from
    // passing on a table that has become nearly empty.
    ASSERT_GT(said.size(), 40u);
    for (const Said& s : said) {
        SCOPED_TRACE(s.situation + ": " + s.message);
        EXPECT_NE(s.message, "(no failure)");
        EXPECT_EQ(ungrouped_number(s.message), "");
        for (const std::string& name : s.names) EXPECT_FALSE(names_unquoted(s.message, name)) << name;
        if (!s.folder.empty()) {
            EXPECT_EQ(s.message.find(s.folder), std::string::npos);
        }
        // The one wording for the advice is built on "relancez"; this other verb must not appear
        // in any message.
        EXPECT_EQ(s.message.find("recommencez"), std::string::npos);
        if (s.ends_with_memory) {
            // The ending must stand on a line of its own and be the very last text: a trailing
            // line break or a further sentence fails.
            const bool ends = std::any_of(MEMORY_ENDINGS.begin(), MEMORY_ENDINGS.end(),
                                          [&](const std::string& end) { return s.message.ends_with("\n" + end); });
            EXPECT_TRUE(ends);
        }
    }
}

// Fixes two messages whole, where the rules above check only their form. Both files are refused on
// their content, so no chip is simulated, and the message must quote the bare file name although
// the request holds the full path.
TEST(FlasherMessages, ATextFileAndAnEmptyFileAreCalledSoByTheirNames) {
    testsupport::TempDir dir;
    const auto message_of = [&](const std::string& name, const ib::Bytes& bytes) {
        std::ostringstream progress;
        return failure_of([&] { esprom::flash(request(PORT, {"0x10000", file(dir, name, bytes)}), progress); });
    };
    EXPECT_EQ(message_of("notes.txt", ib::Bytes{'v', '2', '\r', '\n'}), "Le fichier « notes.txt » est un fichier texte, pas une image ESP32 (à l'adresse "
                                       "0x10000, la carte attend l'application). Placez à côté du programme les bons fichiers sous les bons noms "
              "(« bootloader.bin », « partitions.bin », « firmware.bin »).\nLa mémoire de la carte n'a pas été modifiée.");
    EXPECT_EQ(message_of("empty.bin", {}), "Le fichier « empty.bin » est vide : sa copie n'a pas abouti. Copiez-le de nouveau depuis l'original, puis relancez le "
              "programme.\nLa mémoire de la carte n'a pas été modifiée.");
}

// Checks the two helpers on known texts, since a helper that found nothing would let every message
// pass. The first text has a bare 5000 next to an address; the second has the grouped form, a
// speed and a digest, none of which may be reported.
TEST(FlasherMessages, TheRulesCatchWhatTheyAreFor) {
    EXPECT_EQ(ungrouped_number("(5000 octets à 0xFFF000)"), "5000");
    EXPECT_EQ(ungrouped_number("(5 000 octets à 0xFFF000), 460800 bauds, MD5 6ae59e64850377ee5470c854761551ea"), "");
    EXPECT_TRUE(names_unquoted("La carte ne répond pas sur /dev/ttyUSB7.", PORT));
    EXPECT_FALSE(names_unquoted("La carte ne répond pas sur « /dev/ttyUSB7 ».", PORT));
}
