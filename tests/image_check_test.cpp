// The checker of image files: a table of crafted files, each the smallest one
// that shows a refusal, a warning or an acceptance; the same verdict whatever
// the pieces the bytes come in; the lines that describe what is written.
#include "flasher/flash_error.hpp"
#include "flasher/files/image_scan.hpp"
#include "flasher/files/image_text.hpp"
#include "flasher/files/images.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace esprom;
using imagebuilder::Bytes;
namespace ib = imagebuilder;

namespace {

// Builds small firmware files in memory and holds the image checker to exact French wording for
// its refusals, warnings and summary lines. The builders below make applications, bootloaders,
// tables and signed or merged files, which the case tables place at flash addresses. For the
// whole-request tests, judge() writes them to disk, runs prepare_images() and turns a thrown
// refusal into a value that can be compared. The last test skips the disk and feeds ImageScanner
// directly, in pieces of several sizes, to show that the result does not depend on how the bytes
// are split.
struct File {
    std::uint32_t offset;
    std::string name;
    Bytes bytes;
};

struct Verdict {
    std::string refusal;  // empty: accepted
    // Stays empty when the request is refused, so a test must check the refusal before it indexes
    // this.
    std::vector<Image> images;
};

// Runs one request the way a user would make it, from real files in a temporary folder. Only
// FlashError becomes a verdict; another exception leaves this function and fails the test. The
// folder goes away on return, so callers look only at the texts already held in the images. Two
// files of one request need different names, or the second would overwrite the first.
Verdict judge(const std::vector<File>& files, PlaceRules rules = PlaceRules::enforced) {
    testsupport::TempDir dir;
    std::vector<ImageRequest> requests;
    for (const File& file : files) {
        // The iterator pair keeps zero bytes, which binary images are full of; building from a C
        // string would stop at the first one.
        testsupport::write_file(dir.path() / file.name, std::string(file.bytes.begin(), file.bytes.end()));
        // The checker gets the full temporary path, yet the expected messages quote the bare file
        // name.
        requests.push_back({file.offset, (dir.path() / file.name).string()});
    }
    Verdict verdict;
    try {
        verdict.images = prepare_images(requests, rules);
    } catch (const FlashError& error) {
        verdict.refusal = error.what();
    }
    return verdict;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// A literal passed here ends at its first zero byte, so the cases add binary bytes through
// Bytes{...} instead.
Bytes text(const std::string& content) { return Bytes(content.begin(), content.end()); }

// Fills with 0xFF, as erased flash reads. The size is a final length, not an amount to add, so
// bytes longer than it are cut: callers must pick a size the content fits in.
Bytes padded(Bytes bytes, std::size_t size) {
    bytes.resize(size, 0xFF);
    return bytes;
}

Bytes app() { return ib::application({}); }
Bytes boot() { return ib::bootloader({}); }
Bytes table() { return ib::partition_table(ib::single_app_partitions()); }
Bytes app_with(const ib::ImageOptions& options) { return ib::application({}, ib::AppDescription{}, options); }

ib::Partition entry(const char* label, std::uint8_t type, std::uint8_t subtype, std::uint32_t offset, std::uint32_t size) {
    return {label, type, subtype, offset, size, 0};
}

Bytes table_of(std::vector<ib::Partition> partitions) { return ib::partition_table(partitions); }

// A file that begins 0xE9 by chance, as a FAT image does (x86 jump), its
// header not an image's.
Bytes fat_like() {
    Bytes bytes = ib::random_bytes(8192, 7);
    bytes[0] = 0xE9;
    bytes[0x15] = 0xF8;  // media descriptor
    return bytes;
}

// The same bootloader, table and application as one file made for 0x1000.
Bytes bootloader_table_and_app() { return concat({padded(boot(), 0x7000), padded(table(), 0x8000), app()}); }

// Appends a 68-byte block: four zero bytes, then 64 bytes of pattern. The pattern is no real
// signature; the case that uses it expects the shape alone to spare the file the warning about
// unknown trailing bytes.
Bytes signed_v1(Bytes image) {
    Bytes signature(68, 0);
    for (std::size_t i = 4; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i * 13);
    return concat({image, signature});
}

// Pads the image to a 64 KiB boundary, then adds one 4 KiB signature sector. The filled block
// takes the first 1216 bytes of the sector and the rest stays 0xFF.
Bytes signed_v2(Bytes image) {
    Bytes sector(0x1000, 0xFF);
    sector[0] = 0xE7;
    sector[1] = 0x02;
    for (std::size_t i = 4; i < 1216; ++i) sector[i] = static_cast<std::uint8_t>(i * 7);
    // Rounds up to the next multiple of 0x10000: an image of 1,000 bytes gives (1000 + 65535) /
    // 65536 = 1, so the sector starts at 0x10000. An image already on a boundary gets no padding.
    return concat({padded(image, (image.size() + 0xFFFF) / 0x10000 * 0x10000), sector});
}

}  // namespace

TEST(ImageCheck, EachRefusalNamesTheFileAndTheFault) {
    struct Case {
        const char* name;
        std::vector<File> files;
        // Each fragment must occur in the refusal. Fragments stop before computed values such as a
        // checksum or a digest, so a change in the builder's content does not break them.
        std::vector<std::string> says;
        // Skipped is what --force asks for. The rows that set it here show that force does not
        // lift a refusal for damage or for another chip.
        PlaceRules rules = PlaceRules::enforced;
    };
    const Bytes good_app = app();
    Bytes cut_app = ib::application(ib::random_bytes(4000, 1));
    // The payload alone is 4,000 bytes, so 2,000 ends inside the image, well past its header.
    cut_app.resize(2000);
    ib::ImageOptions other_chip;
    other_chip.chip_id = 0x0009;
    ib::ImageOptions unknown_chip;
    unknown_chip.chip_id = 0x0033;
    ib::ImageOptions no_segments;
    // Zero and the 17 below are the values just outside the accepted range of 1 to 16.
    no_segments.segment_count = 0;
    ib::ImageOptions too_many_segments;
    too_many_segments.segment_count = 17;
    ib::ImageOptions odd_length;
    // 258 is 64 words and 2 bytes, so it breaks the rule that a segment is a multiple of 4 bytes
    // long.
    odd_length.first_segment_length = 258;
    ib::ImageOptions huge_length;
    // Exactly 16,777,216 bytes, the smallest length that the "16 Mio ou plus" limit turns away.
    huge_length.first_segment_length = 16 * 1024 * 1024;
    ib::ImageOptions bad_checksum;
    bad_checksum.checksum_xor = 0x66;
    ib::ImageOptions bad_digest;
    bad_digest.wrong_digest = true;
    ib::ImageOptions two_mib;
    // The flash size is the high four bits of this byte: 0x10 carries code 1, which the expected
    // message reads as 2 MiB.
    two_mib.flash_size_freq = 0x10;
    // The first segment's data starts after the 24-byte file header and an 8-byte segment header,
    // at 0x20. Flash is mapped in 64 KiB pages, so the address must have the same remainder as the
    // file offset: 0x3F400020 would do, but the 4 added here give 0x3F400024.
    const Bytes misaligned = ib::image({{ib::DROM + 4, Bytes(256, 1)}, {ib::IRAM, Bytes(16, 2)}});
    // Laid out as flash is from address 0: 4 KiB of erased bytes, then the bootloader at 0x1000.
    // The leading 0xFF bytes are what tells it from a plain bootloader file.
    const Bytes whole_flash = concat({Bytes(0x1000, 0xFF), boot()});
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the E would be read as part of \x7F.
    const Bytes elf = concat({text("\x7F" "ELF"), Bytes{2, 1, 1, 0}, Bytes(56, 0)});
    const Bytes zip = concat({text("PK"), Bytes{3, 4, 20, 0}, Bytes(40, 0)});
    // The first record has a correct checksum: its length 0x10 and its data 0x88 add up to 0x98,
    // and 0x100 - 0x98 = 0x68. The file is also plain text, so this case checks that the more
    // precise message wins.
    const Bytes hex = text(":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n");
    // Both magic words that open a UF2 block, the second in little-endian order, then zeros up to
    // the block's 512 bytes.
    const Bytes uf2 = concat({text("UF2\n"), Bytes{0x57, 0x51, 0x5D, 0x9E}, Bytes(504, 0)});

    // Ends of ranges in the messages are inclusive: nvs at 0x9000 with size 0x6000 ends at 0x9000
    // + 0x6000 - 1 = 0xEFFF, and a bootloader of 0x7400 bytes at 0x1000 ends at 0x83FF, past the
    // table's start at 0x8000. Rows with a single file test the file and its address; the last
    // group needs the other files of the request to find the fault.
    const std::vector<Case> cases = {
        // Damaged or cut short, wherever they go.
        {"cut short", {{0x10000, "firmware.bin", cut_app}},
         {"Le fichier « firmware.bin » est incomplet : il a été coupé", "(2 000 octets, l'image en annonce au moins"}},
        {"header cut short", {{0x10000, "firmware.bin", Bytes(good_app.begin(), good_app.begin() + 10)}},
         {"« firmware.bin » est incomplet", "(10 octets, l'image en annonce au moins 24)"}},
        {"no segment", {{0x10000, "firmware.bin", app_with(no_segments)}},
         {"« firmware.bin » est abîmé : son en-tête est incohérent (0 segment annoncé, de 1 à 16 possibles)"}},
        {"17 segments", {{0x10000, "firmware.bin", app_with(too_many_segments)}}, {"(17 segments annoncés"}},
        {"a segment length not in words", {{0x10000, "firmware.bin", app_with(odd_length)}},
         {"« firmware.bin » est abîmé : ses segments sont incohérents (segment 1 de 258 octets, pas un multiple de 4)"}},
        {"a 16 MiB segment", {{0x10000, "firmware.bin", app_with(huge_length)}},
         {"(segment 1 de 16 777 216 octets, 16 Mio ou plus)"}},
        {"wrong checksum", {{0x10000, "firmware.bin", app_with(bad_checksum)}},
         {"« firmware.bin » est abîmé : son contenu ne correspond pas à sa somme de contrôle (somme de contrôle 0x"}},
        {"wrong digest", {{0x10000, "firmware.bin", app_with(bad_digest)}},
         {"« firmware.bin » est abîmé : son contenu ne correspond pas à son empreinte SHA-256 (SHA-256 "}},
        {"built for the ESP32-S3", {{0x10000, "firmware.bin", app_with(other_chip)}},
         {"« firmware.bin » est fait pour une autre puce, l'ESP32-S3 : il ne peut pas démarrer sur un ESP32 "
          "(identifiant de puce 0x0009"}},
        {"built for an unknown chip", {{0x10000, "firmware.bin", app_with(unknown_chip)}},
         {"est fait pour une autre puce que l'ESP32", "(identifiant de puce 0x0033"}},
        {"a mapped segment off its page", {{0x10000, "firmware.bin", misaligned}},
         {"« firmware.bin » ne peut pas démarrer : un de ses segments en mémoire flash est mal placé",
          "(segment 1 à l'octet 0x20 du fichier pour l'adresse 0x3F400024"}},
        {"damage is refused with --force", {{0x10000, "firmware.bin", cut_app}}, {"est incomplet"}, PlaceRules::skipped},
        {"another chip is refused with --force", {{0x10000, "firmware.bin", app_with(other_chip)}}, {"ESP32-S3"},
         PlaceRules::skipped},
        {"an application elsewhere, cut short", {{0x110000, "ota.bin", cut_app}}, {"« ota.bin » est incomplet"}},

        // 0x1000 takes a bootloader.
        {"an application at 0x1000", {{0x1000, "firmware.bin", good_app}},
         {"Le fichier « firmware.bin » n'est pas un bootloader : c'est une application, qui s'écrit à l'adresse 0x10000 "
          "(à l'adresse 0x1000, la carte attend son bootloader)."}},
        {"a table at 0x1000", {{0x1000, "partitions.bin", table()}},
         {"n'est pas un bootloader : c'est une table des partitions, qui s'écrit à l'adresse 0x8000"}},
        {"a whole-flash file at 0x1000", {{0x1000, "merged.bin", whole_flash}},
         {"n'est pas un bootloader : c'est une image complète de la mémoire flash, qui s'écrit seule à l'adresse 0x0 "
          "(elle commence par 4 Kio d'octets 0xFF ; à l'adresse 0x1000"}},
        {"anything else at 0x1000", {{0x1000, "notes.bin", Bytes{0x42, 0x00, 0x6E, 0x6A, 0x01, 0x02}}},
         {"« notes.bin » n'est pas un bootloader ESP32 : il n'en a pas la forme (à l'adresse 0x1000, la carte attend "
          "son bootloader ; ce fichier commence par 0x42 0x00 0x6E 0x6A au lieu de 0xE9)."}},
        {"a text file at 0x1000", {{0x1000, "notes.bin", text("Bonjour,\r\n\tvoici le firmware : é à ç\n")}},
         {"Le fichier « notes.bin » est un fichier texte, pas une image ESP32 (à l'adresse 0x1000, la carte attend son "
          "bootloader)."}},

        // 0x10000 takes an application.
        {"a bootloader at 0x10000", {{0x10000, "bootloader.bin", boot()}},
         {"« bootloader.bin » n'est pas une application : c'est un bootloader, qui s'écrit à l'adresse 0x1000 "
          "(à l'adresse 0x10000, la carte attend l'application)."}},
        {"a whole-flash file at 0x10000", {{0x10000, "merged.bin", whole_flash}},
         {"n'est pas une application : c'est une image complète de la mémoire flash, qui s'écrit seule à l'adresse 0x0"}},
        {"the file made for 0x1000 at 0x10000", {{0x10000, "full.bin", bootloader_table_and_app()}},
         {"c'est un bootloader suivi de la table des partitions et de l'application, qui s'écrit seul à l'adresse 0x1000"}},
        {"a table at 0x10000", {{0x10000, "partitions.bin", table()}}, {"c'est une table des partitions"}},
        {"the .elf", {{0x10000, "firmware.elf", elf}},
         {"« firmware.elf » n'est pas une application : c'est le fichier .elf de la compilation au lieu du .bin"}},
        {"a ZIP archive", {{0x10000, "firmware.zip", zip}}, {"c'est une archive ZIP, dont il faut d'abord extraire les fichiers .bin"}},
        {"Intel HEX", {{0x10000, "firmware.hex", hex}}, {"c'est un fichier texte Intel HEX au lieu d'une image binaire .bin"}},
        {"UF2", {{0x10000, "firmware.uf2", uf2}}, {"c'est un fichier UF2 au lieu d'une image binaire .bin"}},
        {"a text file at 0x10000", {{0x10000, "firmware.bin", text("<!DOCTYPE html>\n<html>Not Found</html>\n")}},
         {"Le fichier « firmware.bin » est un fichier texte, pas une image ESP32 (à l'adresse 0x10000, la carte attend "
          "l'application)."}},
        {"nothing but 0xFF", {{0x10000, "firmware.bin", Bytes(5000, 0xFF)}},
         {"n'est pas une application : il ne contient que des octets 0xFF, comme une mémoire vide"}},
        {"a file starting 0xE9 by chance at 0x10000", {{0x10000, "data.bin", fat_like()}}, {"« data.bin » est abîmé"}},

        // The table at 0x8000 must be readable.
        {"table MD5", {{0x8000, "partitions.bin", ib::partition_table(ib::single_app_partitions(), {.wrong_md5 = true})}},
         {"La table des partitions « partitions.bin » est abîmée : son contenu ne correspond pas à son empreinte MD5 (MD5 "}},
        {"table without end", {{0x8000, "partitions.bin", ib::partition_table(ib::single_app_partitions(), {.md5 = false, .end_marker = false})}},
         {"« partitions.bin » est abîmée : elle n'a pas de fin dans ses 3 072 premiers octets (0xC00)"}},
        {"table entry that is no partition",
         {{0x8000, "partitions.bin", [] {
               Bytes bytes = table();
               // Entries are 32 bytes long, so this is the first byte of entry 2. Its second byte
               // stays 0x50, hence the "0x12 0x50" in the message.
               bytes[32] = 0x12;
               return bytes;
           }()}},
         {"est abîmée : son entrée 2 n'est pas une partition (elle commence par 0x12 0x50 au lieu de 0xAA 0x50)"}},
        {"two MD5 entries",
         {{0x8000, "partitions.bin", [] {
               Bytes bytes = table();
               // The sample table has three entries, so its MD5 entry is the fourth, at 3 * 32 =
               // 96. The copy goes right behind it, at 128, over what stood there.
               const Bytes md5(bytes.begin() + 96, bytes.begin() + 128);
               std::copy(md5.begin(), md5.end(), bytes.begin() + 128);
               return bytes;
           }()}},
         {"elle porte deux empreintes MD5"}},
        {"overlapping partitions",
         {{0x8000, "partitions.bin", table_of({entry("nvs", 1, 2, 0x9000, 0x6000), entry("otadata", 1, 0, 0xD000, 0x2000),
                                               entry("factory", 0, 0, 0x10000, 0x100000)})}},
         {"« partitions.bin » est invalide : les partitions « nvs » (0x9000 à 0xEFFF) et « otadata » (0xD000 à 0xEFFF) se chevauchent"}},
        {"an offset off its sector", {{0x8000, "partitions.bin", table_of({entry("nvs", 1, 2, 0x9100, 0x6000)})}},
         {"la partition « nvs » commence à 0x9100, qui n'est pas un multiple de 4 Kio (0x1000)"}},
        {"an application off its 64 KiB", {{0x8000, "partitions.bin", table_of({entry("factory", 0, 0, 0x18000, 0x100000)})}},
         {"la partition d'application « factory » commence à 0x18000, qui n'est pas un multiple de 64 Kio (0x10000)"}},
        {"an application size off its sector", {{0x8000, "partitions.bin", table_of({entry("factory", 0, 0, 0x10000, 0x100800)})}},
         {"la partition d'application « factory » a une taille de 0x100800 octets, qui n'est pas un multiple de 4 Kio"}},
        {"a partition over the table", {{0x8000, "partitions.bin", table_of({entry("nvs", 1, 2, 0x8000, 0x6000)})}},
         {"la partition « nvs » commence à 0x8000, sur la table des partitions ou avant elle (au plus tôt 0x9000)"}},
        {"a partition past 16 MiB", {{0x8000, "partitions.bin", table_of({entry("storage", 1, 0x82, 0xF00000, 0x200000)})}},
         {"la partition « storage » va jusqu'à 0x10FFFFF, au-delà d'une mémoire flash de 16 Mio"}},

        // With the table in the request.
        {"an application larger than its partition",
         {{0x8000, "partitions.bin", table()}, {0x10000, "firmware.bin", ib::application_of_size(1258291, 3)}},
         {"Le fichier « firmware.bin » (1,2 Mio) ne tient pas dans la partition « factory » (1 Mio) de la table « partitions.bin » "
          "(1 258 291 octets pour une partition de 1 048 576)."}},
        {"a table without application partition",
         {{0x8000, "partitions.bin", table_of({entry("nvs", 1, 2, 0x9000, 0x6000)})}, {0x10000, "firmware.bin", good_app}},
         {"La table des partitions « partitions.bin » n'a aucune partition d'application : le bootloader ne trouvera pas "
          "« firmware.bin » (écrit à l'adresse 0x10000)."}},
        {"an application where the table has none",
         {{0x8000, "partitions.bin", table()}, {0x20000, "firmware.bin", good_app}},
         {"« firmware.bin » est écrit à l'adresse 0x20000, où la table des partitions « partitions.bin » n'a pas de "
          "partition d'application : le bootloader ne l'y trouvera pas (partitions d'application : « factory » à 0x10000)."}},
        {"a data file at an application partition",
         {{0x8000, "partitions.bin", table_of({entry("nvs", 1, 2, 0x9000, 0x6000), entry("factory", 0, 0, 0x10000, 0x100000),
                                               entry("ota_0", 0, 0x10, 0x110000, 0x100000)})},
          {0x110000, "ota.bin", Bytes{'B', 0x00, 'n', 'j', 0x01}}},
         {"« ota.bin » n'est pas une application ESP32", "(à l'adresse 0x110000, la partition « ota_0 » attend une application ;"}},
        {"a table past the bootloader's flash size",
         {{0x1000, "bootloader.bin", ib::bootloader({}, "v5.1.2", two_mib)},
          {0x8000, "partitions.bin", table_of({entry("factory", 0, 0, 0x10000, 0x100000), entry("storage", 1, 0x82, 0x110000, 0x100000)})}},
         {"La partition « storage » de la table « partitions.bin » dépasse la mémoire flash de 2 Mio indiquée dans le "
          "bootloader « bootloader.bin » : le bootloader refusera la table (la partition va jusqu'à 0x20FFFF)."}},
        {"a bootloader that runs into the table",
         {{0x1000, "bootloader.bin", ib::bootloader_of_size(0x7400, 4)}, {0x8000, "partitions.bin", table()}},
         {"(0x1000 à 0x83FF) et", "se chevauchent dans la mémoire flash"}},
    };
    for (const Case& c : cases) {
        // All the cases fail on the same lines below, so the trace is what names the one at fault.
        SCOPED_TRACE(c.name);
        const Verdict verdict = judge(c.files, c.rules);
        // An accepted file ends the whole test here, while a missing fragment on the next line
        // lets the remaining cases run.
        ASSERT_FALSE(verdict.refusal.empty()) << "accepted";
        for (const std::string& words : c.says) EXPECT_NE(verdict.refusal.find(words), std::string::npos) << verdict.refusal;
    }
}

TEST(ImageCheck, WhatMayBeLegitimateIsWrittenWithAWarning) {
    struct Case {
        const char* name;
        std::vector<File> files;
        // Compared with the start of the warning, so a row may leave out the end of a long text.
        std::string warns;  // empty: no warning at all
        PlaceRules rules = PlaceRules::enforced;
    };
    ib::ImageOptions big_flash;
    // The high four bits give code 6, the number the warning quotes.
    big_flash.flash_size_freq = 0x60;
    ib::ImageOptions entry_elsewhere;
    // An address that lies in none of the segments the default application loads.
    entry_elsewhere.entry = 0x40090000;
    ib::ImageOptions trailing;
    // The text is 16 bytes long, the count that the warning must give.
    trailing.trailing = text("notes de version");
    ib::ImageOptions entry_in_iram;
    entry_in_iram.entry = ib::IRAM;
    // Only the third segment, at 0x60000000, may draw a warning, since each row allows exactly
    // one. The description in the first segment and the entry point inside the second keep the
    // other warnings away.
    const Bytes outside =
        ib::image({{ib::DROM, ib::app_description()}, {ib::IRAM, Bytes(16, 2)}, {0x60000000, Bytes(4, 3)}}, entry_in_iram);
    // The partitions follow each other without a gap: nvs is cut to 0x4000 so that it ends at
    // 0xD000, where otadata begins, and factory ends at 0x110000, where ota_0 begins. The same
    // table warns when the application goes to factory and stays silent when it goes to ota_0.
    const std::vector<ib::Partition> with_ota = {entry("nvs", 1, 2, 0x9000, 0x4000), entry("otadata", 1, 0, 0xD000, 0x2000),
                                                 entry("phy_init", 1, 1, 0xF000, 0x1000), entry("factory", 0, 0, 0x10000, 0x100000),
                                                 entry("ota_0", 0, 0x10, 0x110000, 0x100000)};
    // The rows with an empty text guard against false alarms on signed, padded, older or plain
    // data files. In the --force row past a partition, 0x100010 bytes are 16 too many for
    // 0x100000, yet both sizes read "1 Mio" once rounded.
    const std::vector<Case> cases = {
        {"no description", {{0x10000, "firmware.bin", ib::application({}, std::nullopt)}},
         "Attention : « firmware.bin » n'a pas de description d'application (nom, version) : il vient peut-être d'un ancien SDK "
         "ou d'un autre outil."},
        {"unknown bytes after the image", {{0x10000, "firmware.bin", app_with(trailing)}},
         "Attention : « firmware.bin » contient 16 octets inconnus après la fin de l'image ; ils seront écrits aussi."},
        {"a flash size the ESP32 does not have", {{0x10000, "firmware.bin", app_with(big_flash)}},
         "Attention : « firmware.bin » annonce une taille de mémoire flash inconnue de l'ESP32 (code 6 dans l'en-tête)."},
        {"a segment outside the ESP32's memory", {{0x10000, "firmware.bin", outside}},
         "Attention : « firmware.bin » charge un segment hors de la mémoire de l'ESP32 (segment 3 à 0x60000000) : est-il fait "
         "pour une autre puce ?"},
        {"an entry outside the loaded segments", {{0x10000, "firmware.bin", app_with(entry_elsewhere)}},
         "Attention : le point d'entrée de « firmware.bin » n'est dans aucun segment chargé en mémoire (0x40090000)."},
        {"otadata with the application in factory", {{0x8000, "partitions.bin", table_of(with_ota)}, {0x10000, "firmware.bin", app()}},
         "Attention : la table « partitions.bin » a une partition otadata : une carte qui a déjà reçu une mise à jour à distance "
         "(OTA) démarrera celle-ci, pas « firmware.bin » écrit dans la partition « factory »."},
        {"--force writes an application at 0x1000", {{0x1000, "firmware.bin", app()}},
         "Attention (--force) : le fichier « firmware.bin » n'est pas un bootloader : c'est une application", PlaceRules::skipped},
        {"--force writes past a partition", {{0x8000, "partitions.bin", table()}, {0x10000, "firmware.bin", ib::application_of_size(0x100010, 1)}},
         "Attention (--force) : le fichier « firmware.bin » (1 Mio) ne tient pas dans la partition « factory » (1 Mio)",
         PlaceRules::skipped},

        {"the plan-2 set", {{0x1000, "bootloader.bin", boot()}, {0x8000, "partitions.bin", table()}, {0x10000, "firmware.bin", app()}}, ""},
        {"bootloader, table and application in one file for 0x1000", {{0x1000, "full.bin", bootloader_table_and_app()}}, ""},
        {"a bootloader from before descriptions", {{0x1000, "bootloader.bin", ib::bootloader({}, "")}}, ""},
        {"an application without digest", {{0x10000, "firmware.bin", app_with({.digest = false})}}, ""},
        {"erased flash after the image", {{0x10000, "firmware.bin", padded(app(), 8192)}}, ""},
        {"a Secure Boot V1 signature", {{0x10000, "firmware.bin", signed_v1(app())}}, ""},
        {"a Secure Boot V2 signature sector", {{0x10000, "firmware.bin", signed_v2(app())}}, ""},
        {"a table without MD5", {{0x8000, "partitions.bin", ib::partition_table(ib::single_app_partitions(), {.md5 = false})}}, ""},
        {"a table of entries alone", {{0x8000, "partitions.bin", ib::partition_table(ib::single_app_partitions(), {.length = 0})}}, ""},
        {"data starting 0xE9 elsewhere", {{0x290000, "fat.bin", fat_like()}}, ""},
        {"data starting AA 50 elsewhere", {{0x290000, "data.bin", concat({Bytes{0xAA, 0x50}, ib::random_bytes(5000, 3)})}}, ""},
        {"data at 0x8000", {{0x8000, "data.bin", text("Bonjour")}}, ""},
        {"an application in an OTA slot", {{0x8000, "partitions.bin", table_of(with_ota)}, {0x110000, "ota.bin", app()}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = judge(c.files, c.rules);
        ASSERT_EQ(verdict.refusal, "");
        std::vector<std::string> warnings;
        // Warnings of all the images are pooled, so one attached to an unexpected file of the
        // request counts too.
        for (const Image& image : verdict.images) warnings.insert(warnings.end(), image.warnings.begin(), image.warnings.end());
        if (c.warns.empty()) {
            // front() on an empty list would be undefined, but the macro evaluates what is
            // streamed only when the expectation fails, and then the list has an element.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            // Must stop the test on a wrong count, because the next line reads the first element.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(c.warns)) << warnings[0];
        }
    }
}

TEST(ImageCheck, TheLinesSayWhatIsWritten) {
    const Verdict plan2 = judge({{0x1000, "bootloader.bin", boot()},
                                 {0x8000, "partitions.bin", table()},
                                 {0x10000, "firmware.bin", app()},
                                 {0x290000, "data.bin", text("Bonjour")}});
    // A refusal leaves no images, so the test has to stop here before it indexes them.
    ASSERT_EQ(plan2.refusal, "");
    EXPECT_EQ(plan2.images[0].summary, "bootloader.bin : bootloader (SDK v5.1.2)");
    // Sizes are shown in the largest unit that fits: 0x6000 bytes are 24 Kio, 0x1000 are 4 Kio and
    // 0x100000 are 1 Mio.
    EXPECT_EQ(plan2.images[1].summary,
              "partitions.bin : nvs (data/nvs) à 0x9000, 24 Kio ; phy_init (data/phy) à 0xF000, 4 Kio ; "
              "factory (app/factory) à 0x10000, 1 Mio");
    EXPECT_EQ(plan2.images[2].summary, "firmware.bin : « blink » version 1.0.3, compilé le 12/12/2026 à 10:11 (SDK v5.1.2)");
    // Plain data gets no line of its own: there is nothing in it to describe.
    EXPECT_EQ(plan2.images[3].summary, "");

    const Verdict whole = judge({{0x1000, "full.bin", bootloader_table_and_app()}});
    ASSERT_EQ(whole.refusal, "");
    // The addresses in brackets are places in flash, not in the file, where the table is at 0x7000
    // and the application at 0xF000.
    EXPECT_EQ(whole.images[0].summary,
              "full.bin : bootloader (SDK v5.1.2), suivi de la table des partitions (0x8000) et d'une application (0x10000)");

    // The application is requested before the bootloader although its address is higher; the
    // checks below rely on images coming back in the order of the request, not sorted by address.
    const Verdict unnamed = judge({{0x10000, "fw.bin", ib::application({}, ib::AppDescription{"", "", "", "", ""})},
                                   {0x1000, "bl.bin", ib::bootloader({}, "")}});
    ASSERT_EQ(unnamed.refusal, "");
    EXPECT_EQ(unnamed.images[0].summary, "fw.bin : application");
    EXPECT_EQ(unnamed.images[1].summary, "");
}

TEST(ImageCheck, DatesAndSizesAsAFrenchReaderWritesThem) {
    EXPECT_EQ(build_date_text("Dec 12 2026", "10:11:12"), "12/12/2026 à 10:11");
    // The compiler's date pads a one-digit day with a space; the result pads it with a zero. The
    // next line shows that a single space is read as well, and that a missing time leaves the date
    // alone.
    EXPECT_EQ(build_date_text("Aug  8 2025", "16:36:40"), "08/08/2025 à 16:36");
    EXPECT_EQ(build_date_text("Jan 1 2024", ""), "01/01/2024");
    // A date that is not month name, day and year is passed through with the time, joined by a
    // space and otherwise untouched. An unknown month name, on the next line, is treated the same
    // way.
    EXPECT_EQ(build_date_text("2024-01-01", "12:00"), "2024-01-01 12:00");
    EXPECT_EQ(build_date_text("Foo 12 2026", "10:11:12"), "Foo 12 2026 10:11:12");
    EXPECT_EQ(size_text(512), "512 octets");
    EXPECT_EQ(size_text(24 * 1024), "24 Kio");
    EXPECT_EQ(size_text(1536), "1,5 Kio");
    EXPECT_EQ(size_text(1024 * 1024), "1 Mio");
    // 1,258,291 / 1,048,576 is just under 1.2, so this proves that the decimal is rounded; cutting
    // it off would give 1,1.
    EXPECT_EQ(size_text(1258291), "1,2 Mio");
    // Mio is the largest unit: past 1,024 of them the number keeps growing, with a space between
    // thousands.
    EXPECT_EQ(size_text(1100ull * 1024 * 1024), "1 100 Mio");
}

TEST(ImageCheck, TheVerdictDoesNotDependOnHowTheBytesArrive) {
    ib::ImageOptions bad_checksum;
    bad_checksum.checksum_xor = 1;
    Bytes cut = ib::application(ib::random_bytes(3000, 2));
    // Forty bytes are more than the 32-byte digest at the end, so the cut also takes bytes that
    // come before it.
    cut.resize(cut.size() - 40);
    // Mixes accepted, signed, damaged, cut and merged files, so that piece boundaries fall in
    // headers, segments, digests, padding and whatever follows the image.
    const std::vector<Bytes> files = {app(), signed_v2(app()), app_with(bad_checksum), cut, table(), bootloader_table_and_app(),
                                      concat({Bytes(0x1000, 0xFF), boot()})};
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        // Each run needs a new scanner, because it gathers state from one feed() to the next. It
        // is told the full size first, takes the bytes in file order and gives its facts once
        // finish() is called.
        const auto scan = [&](std::size_t piece) {
            ImageScanner scanner("f.bin", files[f].size());
            for (std::size_t at = 0; at < files[f].size(); at += piece) {
                // The last piece is shortened to what is left: a file of 5,000 bytes read by 4,095
                // arrives as 4,095 and then 905.
                scanner.feed(std::span(files[f]).subspan(at, std::min(piece, files[f].size() - at)));
            }
            return scanner.finish();
        };
        const FileFacts whole = scan(files[f].size());
        // One byte at a time splits every multi-byte field. 3 and 4,095 are odd, so their
        // boundaries drift across words and headers, while 64 matches the block size of SHA-256.
        for (const std::size_t piece : {1, 3, 64, 4095}) {
            const FileFacts pieces = scan(piece);
            EXPECT_EQ(pieces.kind, whole.kind) << piece;
            // Has to stop the test on a mismatch, since the comparisons below read both images
            // after testing only one.
            ASSERT_EQ(pieces.image.has_value(), whole.image.has_value());
            if (whole.image) {
                EXPECT_EQ(pieces.image->refusal, whole.image->refusal) << piece;
                EXPECT_EQ(pieces.image->warnings, whole.image->warnings) << piece;
                EXPECT_EQ(pieces.image->followed_by_table, whole.image->followed_by_table);
                // Comparing the finished text also covers the names, versions and dates read along
                // the way, without listing each field here.
                EXPECT_EQ(summary_line("f.bin", pieces), summary_line("f.bin", whole));
            }
        }
    }
}
