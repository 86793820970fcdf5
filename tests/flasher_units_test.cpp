// The flasher's pieces that read outside input: SLIP frames and replies from
// the chip, the argument vector, the image files.
#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/md5.hpp"
#include "flasher/run/request.hpp"
#include "flasher/files/sha256.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/slip.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <vector>

using namespace esprom;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Collects what feed() hands back. It takes one byte at a time and yields a frame just when a byte
// completes one, so the result can be far shorter than the input. The decoder comes in by
// reference because the caller still reads its drop counter and its stray text afterwards.
std::vector<Bytes> decode_all(SlipDecoder& decoder, const Bytes& wire) {
    std::vector<Bytes> frames;
    for (const std::uint8_t byte : wire) {
        if (auto frame = decoder.feed(byte)) frames.push_back(*frame);
    }
    return frames;
}

}  // namespace

TEST(Slip, EncodesTheWorkedExamples) {
    // C0 delimits frames, so inside the payload it is sent as DB DC, and the escape byte DB itself
    // as DB DD. 00 and 01 pass unchanged: four payload bytes become six on the wire, plus a C0 at
    // each end.
    EXPECT_EQ(slip_encode(Bytes{0x00, 0xC0, 0xDB, 0x01}), (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
    // FLASH_DATA carrying C0 DB 00 11: size stays 0x14, checksum E5 over the unescaped block.
    const Bytes block = {0xC0, 0xDB, 0x00, 0x11};
    // The checksum is an XOR that starts from 0xEF: EF ^ C0 = 2F, ^ DB = F4, ^ 00 = F4, ^ 11 = E5.
    EXPECT_EQ(block_checksum(block), 0xE5);
    Bytes data;
    // Four 32-bit little-endian words go before the block, the first being the block's length.
    // These 16 bytes plus the 4 of the block give the 0x14 in the packet's size field. The
    // checksum passed below covers the block alone, not these words.
    append_words(data, {4, 0, 0, 0});
    data.insert(data.end(), block.begin(), block.end());
    const Bytes wire = slip_encode(command_packet(0x03, data, block_checksum(block)));
    // Read in order: the opening C0, direction 00, opcode 03, size 14 00, checksum E5 00 00 00,
    // the four words, the block with C0 and DB escaped, the closing C0. Escaping is applied last,
    // over the finished packet, so neither the size nor the checksum counts the two added bytes.
    const Bytes expected = {0xC0, 0x00, 0x03, 0x14, 0x00, 0xE5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDB, 0xDC, 0xDB, 0xDD,
                            0x00, 0x11, 0xC0};
    EXPECT_EQ(wire, expected);
}

TEST(Slip, DecoderSkipsTextNoiseAndBadFrames) {
    SlipDecoder decoder;
    Bytes wire;
    const std::string boot = "ets Jun  8 2016 00:22:57\r\nwaiting for download\r\n";
    wire.insert(wire.end(), boot.begin(), boot.end());
    // A well-formed reply with no byte that needs escaping, so the frame that comes out must equal
    // these bytes exactly. It follows the boot text directly, which checks that the decoder finds
    // a frame's start after plain text.
    const Bytes reply = {0x01, 0x08, 0x04, 0x00, 0x07, 0x07, 0x12, 0x20, 0x00, 0x00, 0x00, 0x00};
    const Bytes framed = slip_encode(reply);
    wire.insert(wire.end(), framed.begin(), framed.end());
    wire.push_back(0xC0);                                          // a stray extra C0
    wire.insert(wire.end(), {0xC0, 0x01, 0xDB, 0x07, 0x02, 0xC0});  // a bad escape: dropped
    wire.insert(wire.end(), {0x33, 0x44});                         // noise between frames
    const Bytes escaped = slip_encode(Bytes{0x01, 0xC0, 0xDB});
    wire.insert(wire.end(), escaped.begin(), escaped.end());

    const auto frames = decode_all(decoder, wire);
    // Five things follow the boot text on the wire, but just two are frames to deliver. The stray
    // C0 must not produce an empty frame, and the noise bytes 33 44 must not stick to the front of
    // the frame after them. An assertion that stops the test is needed here, because the next
    // lines index the vector.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], reply);
    EXPECT_EQ(frames[1], (Bytes{0x01, 0xC0, 0xDB}));
    // The one drop is the frame where DB is followed by 07, which is neither DC nor DD. The empty
    // frame and the noise between frames must not raise this count.
    EXPECT_EQ(decoder.dropped_frames(), 1u);
    EXPECT_NE(decoder.text_outside_frames().find("waiting for download"), std::string::npos);
}

TEST(Reply, AcceptsOnlyWellFormedReplies) {
    // Layout: direction 01, the opcode, a 16-bit size, a 32-bit value, then the data that the size
    // counts. Both numbers are little-endian, so 83 1D F0 00 reads as 0x00F01D83, and size 4
    // matches the four zero bytes at the end.
    const Bytes read_reg = {0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto reply = parse_reply(read_reg);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x0A);
    EXPECT_EQ(reply->value, 0x00F01D83u);
    EXPECT_EQ(reply->status(), 0);

    // The outcome sits after the value: byte 8 is the status (01, failed) and byte 9 the error
    // code (07). The value field is filled with non-zero bytes, so reading the status at a wrong
    // offset would show up.
    const Bytes failure = {0x01, 0x03, 0x04, 0x00, 0x07, 0x12, 0x20, 0x07, 0x01, 0x07, 0x00, 0x00};
    ASSERT_TRUE(parse_reply(failure));
    EXPECT_EQ(parse_reply(failure)->status(), 1);
    EXPECT_EQ(parse_reply(failure)->error(), 0x07);

    // Each entry breaks one rule. In the third the size agrees with the two bytes present, yet the
    // reply is still refused, so a consistent size is not enough. The last is shorter than the
    // 8-byte header and must be refused without reading past its end.
    for (const Bytes& bad : {Bytes{0x00, 0x0A, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},      // a request, not a reply
                             Bytes{0x01, 0x0A, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},      // size says more
                             Bytes{0x01, 0x0A, 0x02, 0x00, 0, 0, 0, 0, 0, 0},            // no room for the status
                             Bytes{0x01, 0x0A, 0x00}}) {
        EXPECT_FALSE(parse_reply(bad));
    }
}

TEST(Md5, KnownDigests) {
    EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(md5_hex(Bytes(fox.begin(), fox.end())), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(md5_hex(Bytes(4096, 0xFF)), "6ae59e64850377ee5470c854761551ea");
    // Fed in uneven pieces, across the 64-byte blocks.
    Md5 pieces;
    const Bytes all(4096, 0xFF);
    // 61 shares no factor with 64, so the cuts fall at shifting places within the blocks and the
    // hash has to carry partial blocks between calls. 4096 bytes make 67 full pieces and a last
    // one of 9, which is why the length is clamped: subspan() must not be asked for more than
    // remains.
    for (std::size_t at = 0; at < all.size(); at += 61) {
        pieces.update(std::span(all).subspan(at, std::min<std::size_t>(61, all.size() - at)));
    }
    EXPECT_EQ(pieces.hex_digest(), "6ae59e64850377ee5470c854761551ea");
}

TEST(Sha256, KnownDigests) {
    // sha256() returns raw bytes while the published digests are text, so each byte becomes two
    // lowercase digits, high half first: 0xE3 gives "e3".
    const auto hex = [](const Sha256Digest& digest) {
        std::string text;
        for (const std::uint8_t byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 0xF];
        }
        return text;
    };
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The text is 56 bytes long. Padding adds at least one byte and an 8-byte length, which makes
    // 65 and no longer fits in one 64-byte block, so this input exercises the spill into a second
    // one.
    const Bytes two_blocks = bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(hex(sha256(two_blocks)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million 'a', fed in uneven pieces across the 64-byte blocks.
    const Bytes million(1000000, 'a');
    Sha256 pieces;
    // The last piece holds 27 bytes, after 16393 full ones. The total is an exact multiple of 64
    // (15625 blocks), so the padding ends up in a block of its own.
    for (std::size_t at = 0; at < million.size(); at += 61) {
        pieces.update(std::span(million).subspan(at, std::min<std::size_t>(61, million.size() - at)));
    }
    EXPECT_EQ(hex(pieces.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Request, ReadsTheConsoleRequest) {
    const std::vector<std::string> args = {"--chip", "esp32", "--port", "COM3", "--baud", "460800", "--no-stub",
                                           "write-flash", "0x1000", "b.bin", "0x8000", "p.bin", "0x10000", "f.bin"};
    const FlashPlan plan = parse_request(args);
    EXPECT_EQ(plan.port, "COM3");
    EXPECT_EQ(plan.baud, 460800u);
    ASSERT_EQ(plan.images.size(), 3u);
    EXPECT_EQ(plan.images[0].offset, 0x1000u);
    EXPECT_EQ(plan.images[2].offset, 0x10000u);
    EXPECT_EQ(plan.images[2].path, "f.bin");
    EXPECT_FALSE(plan.force);
}

TEST(Request, ForceIsAnOptionOfItsOwn) {
    const std::vector<std::string> args = {"--chip", "esp32", "--force", "--port", "P", "write-flash", "0x1000", "f.bin"};
    EXPECT_TRUE(parse_request(args).force);
}

TEST(Request, WritingOptionsAreTakenBeforeAndAfterTheCommand) {
    struct Case {
        std::vector<std::string> args;
        bool compress;
        bool force;
        // Used by the entries that leave it out. Just the last case sets it, because there the
        // file's name looks like an option.
        std::string last_file = "f.bin";
    };
    const std::vector<std::string> head = {"--chip", "esp32", "--port", "P"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = head;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // The two flags are the expected compress and force. The last case gives no compression option
    // and expects true, which pins compression as the default. It also shows that what follows an
    // address is taken as its file, even "-u", while between complete pairs the same word is an
    // option.
    for (const Case& c : std::vector<Case>{
             {with({"--no-compress", "write-flash", "0x10000", "f.bin"}), false, false},
             {with({"write-flash", "--no-compress", "0x10000", "f.bin"}), false, false},
             {with({"write-flash", "-u", "--force", "0x10000", "f.bin"}), false, true},
             {with({"--force", "write-flash", "-z", "0x10000", "f.bin"}), true, true},
             {with({"write-flash", "0x1000", "b.bin", "--force", "0x10000", "f.bin", "-u"}), false, true},
             {with({"write-flash", "0x10000", "-u"}), true, false, "-u"},  // a file named -u
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const FlashPlan plan = parse_request(c.args);
        EXPECT_EQ(plan.compress, c.compress);
        EXPECT_EQ(plan.force, c.force);
        // The last image is checked rather than the first, because one case writes two images with
        // an option between the pairs.
        EXPECT_EQ(plan.images.back().offset, 0x10000u);
        EXPECT_EQ(plan.images.back().path, c.last_file);
    }
}

TEST(Request, EachMistakeHasItsOwnMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Unlike the head of the previous test, this one ends with the command, so whatever with()
    // appends is read as coming after write-flash.
    const std::vector<std::string> head = {"--chip", "esp32", "--port", "P", "--baud", "460800", "--no-stub", "write-flash"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = head;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // The texts are fragments to be found in the message, not whole messages. Some entries also
    // pin which complaint wins: "--port" at the end of the line reports its missing value although
    // the command is missing too, and a second --baud after the command reports its place, not the
    // repetition.
    const std::vector<Case> cases = {
        {{"--chip", "esp32", "--port", "P", "--speed", "1", "write-flash", "0x0", "f"}, "Option inconnue : « --speed »"},
        {{"--chip", "esp32", "--port"}, "L'option --port attend une valeur."},
        // The trace's name forgotten: the command is not taken for it.
        {{"--chip", "esp32", "--port", "P", "--trace", "write-flash", "0x10000", "f"}, "L'option --trace attend une valeur."},
        {{"--chip", "esp32", "--port", "P", "--trace", "", "write-flash", "0x10000", "f"}, "L'option --trace attend une valeur."},
        {{"--chip", "esp32s3", "--port", "P", "write-flash", "0x0", "f"}, "Puce non prise en charge : « esp32s3 »"},
        {{"--port", "P", "write-flash", "0x0", "f"}, "Le type de puce n'est pas indiqué"},
        {{"--chip", "esp32", "write-flash", "0x0", "f"}, "Le port série n'est pas indiqué"},
        {{"--chip", "esp32", "--port", "P", "--baud", "fast", "write-flash", "0x0", "f"}, "Vitesse invalide : « fast »"},
        {{"--chip", "esp32", "--port", "P", "--baud", "0", "write-flash", "0x0", "f"}, "Vitesse invalide : « 0 »"},
        {{"--chip", "esp32", "--port", "P", "--baud", "123456", "write-flash", "0x0", "f"}, "Vitesse invalide : « 123456 »"},
        {{"--chip", "esp32", "--port", "P", "--port", "Q", "write-flash", "0x0", "f"}, "L'option --port est donnée deux fois."},
        {{"--chip", "esp32", "--force", "--port", "P", "--force", "write-flash", "0x0", "f"}, "L'option --force est donnée deux fois."},
        {{"--chip", "esp32", "--port", "P"}, "La commande write-flash manque"},
        {{"--chip", "esp32", "--port", "P", "erase-flash"}, "Commande inconnue : « erase-flash »"},
        {with({}), "Aucune image à écrire"},
        {with({"0x10000"}), "L'adresse 0x10000 n'a pas de fichier"},
        {with({"0x1000", "b.bin", "0x10000"}), "L'adresse 0x10000 n'a pas de fichier"},
        {with({"65536", "f.bin"}), "Adresse invalide : « 65536 ». Une adresse s'écrit en hexadécimal"},
        {with({"0xZZ", "f.bin"}), "Adresse invalide : « 0xZZ »"},
        {with({"0x10800", "f.bin"}), "doit être un multiple de 4 Kio"},
        {with({"0x100000000", "f.bin"}), "Adresse invalide"},
        {with({"--no-compress"}), "Aucune image à écrire"},
        {with({"-u", "0x10000", "f.bin", "--compress"}), "L'option --compress ne peut pas suivre une autre option de compression."},
        {{"--chip", "esp32", "--port", "P", "--force", "write-flash", "--force", "0x10000", "f.bin"}, "L'option --force est donnée deux fois."},
        {with({"--baud", "115200", "0x10000", "f.bin"}), "L'option --baud se place avant write-flash"},
        {with({"--trace", "t.txt", "0x10000", "f.bin"}), "L'option --trace se place avant write-flash"},
        {with({"--verify", "0x10000", "f.bin"}), "Option inconnue : « --verify »"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            // The plan is discarded because the call has to throw. Returning normally records a
            // failure but lets the loop go on to the other cases. An exception of another type is
            // not caught here and fails the test.
            parse_request(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const RequestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

TEST(Images, AreCheckedBeforeTheChipIsTouched) {
    testsupport::TempDir dir;
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    // Sizes are chosen for the overlap cases below: 29 KiB is 0x7400, so from 0x1000 the image
    // ends at 0x83FF, past 0x8000 where the 3 KiB one (0xC00) begins.
    testsupport::write_file(at("boot.bin"), std::string(29 * 1024, 'b'));
    testsupport::write_file(at("part.bin"), std::string(3 * 1024, 'p'));
    testsupport::write_file(at("fw.bin"), std::string(5000, 'f'));
    testsupport::write_file(at("empty.bin"), "");
    std::filesystem::create_directory(at("folder.bin"));
    // Asserted, because without the FIFO its case would meet a missing file and fail for a
    // misleading reason.
    ASSERT_EQ(::mkfifo(at("fifo.bin").c_str(), 0600), 0);
    // The link's target is deliberately not created. The expected message names a broken link, so
    // it must be told apart from a path where nothing exists at all.
    std::filesystem::create_symlink(at("gone.bin"), at("dangling.bin"));
    struct Case {
        std::vector<ImageRequest> images;
        std::string says;
    };
    // The end-of-flash case: 16 MiB ends at 0x1000000, so from 0xFFF000 there is room for 4096
    // bytes and the 5000-byte image runs 904 past it.
    const std::vector<Case> cases = {
        {{{0x10000, at("nothing.bin")}}, "Fichier introuvable : « " + at("nothing.bin") + " »"},
        {{{0x10000, at("folder.bin")}}, "« " + at("folder.bin") + " » n'est pas un fichier : c'est un dossier."},
        // Refused by its kind, never opened: a FIFO would hold the open until a writer comes.
        {{{0x10000, at("fifo.bin")}}, "n'est pas un fichier : c'est un tube nommé (FIFO)."},
        {{{0x10000, at("dangling.bin")}}, "n'est pas un fichier : c'est un lien vers un fichier qui n'existe pas."},
        {{{0x10000, "/dev/null"}}, "« /dev/null » n'est pas un fichier : c'est un périphérique."},
        {{{0x10000, at("empty.bin")}}, "Le fichier « empty.bin » est vide :"},
        {{{0xFFF000, at("fw.bin")}}, "(5 000 octets à 0xFFF000) dépasse la fin d'une mémoire flash de 16 Mio"},
        {{{0x1000, at("boot.bin")}, {0x8000, at("part.bin")}}, "(0x1000 à 0x83FF) et « part.bin » (0x8000 à 0x8BFF) se chevauchent"},
        {{{0x10000, at("fw.bin")}, {0x11000, at("part.bin")}}, "se chevauchent"},  // fw.bin's last sector is erased
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            prepare_images(c.images);
            ADD_FAILURE() << "accepted";
        } catch (const FlashError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    // Regions that touch without sharing a sector are fine, and each is hashed by stretches.
    const auto images = prepare_images(std::vector<ImageRequest>{{0x8000, at("part.bin")}, {0x9000, at("fw.bin")}});
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].name, "fw.bin");
    EXPECT_EQ(images[1].md5, md5_hex(Bytes(5000, 'f')));
    // From 0x9000, 5000 bytes end at 0xA387, before the 64 KiB boundary at 0x10000. The image is
    // therefore a single stretch, whose MD5 must equal that of the whole file.
    ASSERT_EQ(images[1].stretches.size(), 1u);
    EXPECT_EQ(images[1].stretches[0].md5, images[1].md5);
}

// Stretches are cut at multiples of 0x10000 in flash, not every 0x10000 bytes of the file. An
// image of 0x21000 bytes at 0x8000 ends at 0x29000, giving a short first stretch up to 0x10000, a
// full one, and a rest of 0x9000. The three sizes add up to 0x21000, so nothing is skipped or
// covered twice.
TEST(Images, StretchesFollowTheFlashsAlignment) {
    testsupport::TempDir dir;
    const auto path = (dir.path() / "fw.bin").string();
    testsupport::write_file(path, std::string(0x21000, 'x'));
    const auto images = prepare_images(std::vector<ImageRequest>{{0x8000, path}});
    const auto& stretches = images[0].stretches;
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(stretches[0].address, 0x8000u);
    EXPECT_EQ(stretches[0].size, 0x8000u);
    EXPECT_EQ(stretches[1].address, 0x10000u);
    EXPECT_EQ(stretches[1].size, 0x10000u);
    EXPECT_EQ(stretches[2].address, 0x20000u);
    EXPECT_EQ(stretches[2].size, 0x9000u);
}
