// The console's text rules and the choice of port, as tables of cases.
#include "console_io.hpp"
#include "image_files.hpp"
#include "port_detection.hpp"

#include "flasher/text/screen_text.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Trim, RemovesExactlyTheWhiteSpaceSetFromBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"  1\t", "1"},
        {"\x0B\x0C\r\n1\x1C\x1D\x1E\x1F", "1"},
        {"\xC2\x85\xC2\xA0" "1\xE1\x9A\x80", "1"},                          // NEL, no-break space, ogham space
        {"\xE2\x80\x80\xE2\x80\x8A" "2\xE2\x80\xA8\xE2\x80\xA9", "2"},      // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80oui", "oui"},                 // U+202F, U+205F, U+3000
        {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},                           // zero-width space is not white space
        {"\xEF\xBB\xBF" "1", "\xEF\xBB\xBF" "1"},                           // nor is a byte-order mark
        {"1 1", "1 1"},                                                     // inside stays
        {"\xC2" " 1", "\xC2" " 1"},                                         // a lone lead byte is a character
        {" \xA0", "\xA0"},                                                  // a lone continuation byte too
        {"\xE2\x80", "\xE2\x80"},                                           // a cut sequence is kept
        {"\xC0\xA0" "1", "\xC0\xA0" "1"},                                   // an overlong space is not a space
        {"", ""},
        {" \t\xC2\xA0 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << "input: " << c.in;
}

TEST(LowerCase, TouchesOnlyAsciiLetters) {
    EXPECT_EQ(to_lower_ascii("OUI Oui É1Z"), "oui oui É1z");
}

TEST(ChoosePort, PrefersTheFirstUsbLookingDescription) {
    struct Case {
        const char* name;
        std::vector<PortInfo> ports;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, std::nullopt},
        {"single port without marker", {{"COM1", "Communications Port (COM1)"}}, "COM1"},
        {"marker after a plain port", {{"COM1", "Communications Port"}, {"COM3", "Silicon Labs CP210x USB to UART Bridge"}}, "COM3"},
        {"capital letters match", {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-SERIAL CH340"}}, "/dev/ttyUSB0"},
        {"ch340 alone", {{"a", "x"}, {"b", "Ch340 adapter"}}, "b"},
        {"cp210 alone", {{"a", "x"}, {"b", "CP2104"}}, "b"},
        {"silicon labs alone", {{"a", "x"}, {"b", "SILICON LABS bridge"}}, "b"},
        {"usb inside a word", {{"a", "x"}, {"b", "HUSBANDRY"}}, "b"},
        {"first of two matches wins", {{"a", "CP2102"}, {"b", "USB"}}, "a"},
        {"silicon  labs with two spaces is no marker", {{"a", "x"}, {"b", "Silicon  Labs"}}, "a"},
        {"empty description", {{"a", ""}, {"b", "plain"}}, "a"},
        {"empty description loses to a marker", {{"a", ""}, {"b", "usb"}}, "b"},
        {"device name is not examined", {{"/dev/ttyS0", "serial"}, {"/dev/ttyUSB0", "serial"}}, "/dev/ttyS0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_port(c.ports), c.chosen);
    }
}

TEST(JoinPath, PutsExactlyOneSeparator) {
    EXPECT_EQ(join_path("/opt/flash", "firmware.bin"), "/opt/flash/firmware.bin");
    EXPECT_EQ(join_path("/opt/flash/", "firmware.bin"), "/opt/flash/firmware.bin");
    EXPECT_EQ(join_path("/", "firmware.bin"), "/firmware.bin");
}

// The programs' own text on terminals of 80 and 50 columns: broken at spaces,
// never inside a word nor between French quotation marks and what they hold,
// the continuation of an indented line indented alike.
TEST(ScreenText, LinesAreWrappedAtSpacesToTheTerminalsWidth) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string screen;
    };
    const std::string chip =
        "Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 94:b9:7e:5a:6e:58";
    const std::string application =
        "  firmware.bin : « demo-blink » version 1.0.0, compilé le 12/12/2026 à 10:11 (SDK v5.1.2)";
    const std::string failed =
        "❌ « /dev/ttyUSB3 » : La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine.";
    const std::string advice =
        "La carte ne répond pas. Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, "
        "puis relancez le programme.\nLa mémoire de la carte n'a pas été modifiée.\n";
    const std::string long_port = "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller-if00-port0";
    const std::string bar = "\r  [##############................]  47 %  62,4 Kio/s   and a long line redrawn in place";
    for (const Case& c : std::vector<Case>{
             {chip, 80,
              "Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et\n"
              "Bluetooth), adresse MAC 94:b9:7e:5a:6e:58"},
             {chip, 50,
              "Puce détectée : ESP32-D0WD-V3, révision v3.1\n"
              "(2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse\n"
              "MAC 94:b9:7e:5a:6e:58"},
             {application, 80,
              "  firmware.bin : « demo-blink » version 1.0.0, compilé le 12/12/2026 à 10:11\n"
              "  (SDK v5.1.2)"},
             {application, 50,
              "  firmware.bin : « demo-blink » version 1.0.0,\n"
              "  compilé le 12/12/2026 à 10:11 (SDK v5.1.2)"},
             // ❌ takes two columns.
             {failed, 80,
              "❌ « /dev/ttyUSB3 » : La puce de cette carte est un ESP32-S3 : ce programme ne\n"
              "flashe que l'ESP32 d'origine."},
             {failed, 50,
              "❌ « /dev/ttyUSB3 » : La puce de cette carte est\n"
              "un ESP32-S3 : ce programme ne flashe que l'ESP32\n"
              "d'origine."},
             {advice, 80,
              "La carte ne répond pas. Maintenez le bouton BOOT de la carte, appuyez brièvement\n"
              "sur EN/RESET, relâchez BOOT, puis relancez le programme.\n"
              "La mémoire de la carte n'a pas été modifiée.\n"},
             {advice, 50,
              "La carte ne répond pas. Maintenez le bouton BOOT\n"
              "de la carte, appuyez brièvement sur EN/RESET,\n"
              "relâchez BOOT, puis relancez le programme.\n"
              "La mémoire de la carte n'a pas été modifiée.\n"},
             // A name wider than the screen stays whole, in its quotation marks.
             {"Le port série « " + long_port + " » n'existe pas.", 50,
              "Le port série\n« " + long_port + " »\nn'existe pas."},
             {"Voulez-vous continuer ? (OUI/NON) : ", 50, "Voulez-vous continuer ? (OUI/NON) : "},
             {bar, 50, bar},
             {chip, 0, chip},  // a pipe or a file: whole lines
         }) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.width));
        EXPECT_EQ(esprom::wrap_to_width(c.text, c.width), c.screen);
    }
    EXPECT_EQ(esprom::display_width("❌ é ⚠️ «"), 8u);  // ❌ two columns, the variation selector none
}

// A figure and its unit, and the groups of a figure written with the French
// thousands separator, always end up on one line, on the console, in the
// station's lines and on the continuous line alike; an address is a word of
// its own.
TEST(ScreenText, ANumberIsNeverPartedFromItsUnit) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string screen;
    };
    const std::string written = "  Écrit : 1 024 Kio (compressés en 43 Kio) en 19,7 s";
    const std::string table =
        "  partitions.bin : nvs (data/nvs) à 0x9000, 24 Kio ; phy_init (data/phy) à 0xF000, 4 Kio ; factory "
        "(app/factory) à 0x10000, 1 Mio";
    const std::string too_big =
        "Le fichier « firmware.bin » (1,2 Mio) ne tient pas dans la partition « factory » (1 Mio) de la table "
        "« partitions.bin » (1 258 291 octets pour une partition de 1 048 576).";
    const std::string speed =
        "Le port série « /dev/ttyACM0 » : Passage à 921600 bauds impossible : la carte ne répond plus à cette vitesse.";
    const std::string station_step = "« /dev/ttyUSB12 » : écriture de bootloader.bin (25 Kio)...";
    const std::string held =
        "Les réponses de la carte arrivent avec 1 016 ms de retard : l'adaptateur USB les retient, ce qui rallonge "
        "l'écriture.";
    for (const Case& c : std::vector<Case>{
             {written, 50,
              "  Écrit : 1 024 Kio (compressés en 43 Kio) en\n"
              "  19,7 s"},
             {written, 80, written},
             {table, 50,
              "  partitions.bin : nvs (data/nvs) à 0x9000,\n"
              "  24 Kio ; phy_init (data/phy) à 0xF000, 4 Kio ;\n"
              "  factory (app/factory) à 0x10000, 1 Mio"},
             {table, 80,
              "  partitions.bin : nvs (data/nvs) à 0x9000, 24 Kio ; phy_init (data/phy) à\n"
              "  0xF000, 4 Kio ; factory (app/factory) à 0x10000, 1 Mio"},
             {too_big, 50,
              "Le fichier « firmware.bin » (1,2 Mio) ne tient pas\n"
              "dans la partition « factory » (1 Mio) de la table\n"
              "« partitions.bin » (1 258 291 octets pour une\n"
              "partition de 1 048 576)."},
             {too_big, 80,
              "Le fichier « firmware.bin » (1,2 Mio) ne tient pas dans la partition « factory »\n"
              "(1 Mio) de la table « partitions.bin » (1 258 291 octets pour une partition de\n"
              "1 048 576)."},
             {speed, 50,
              "Le port série « /dev/ttyACM0 » : Passage à\n"
              "921600 bauds impossible : la carte ne répond plus\n"
              "à cette vitesse."},
             {speed, 80,
              "Le port série « /dev/ttyACM0 » : Passage à 921600 bauds impossible : la carte ne\n"
              "répond plus à cette vitesse."},
             {station_step, 50,
              "« /dev/ttyUSB12 » : écriture de bootloader.bin\n"
              "(25 Kio)..."},
             {station_step, 80, station_step},
             {held, 50,
              "Les réponses de la carte arrivent avec 1 016 ms de\n"
              "retard : l'adaptateur USB les retient, ce qui\n"
              "rallonge l'écriture."},
             {held, 80,
              "Les réponses de la carte arrivent avec 1 016 ms de retard : l'adaptateur USB les\n"
              "retient, ce qui rallonge l'écriture."},
             // Only units hold a figure: a count of other things, a version or
             // a date breaks as any word does.
             {"Cartes réussies : 12 sur 1000 dans le lot de ce matin", 30,
              "Cartes réussies : 12 sur 1000\n"
              "dans le lot de ce matin"},
             // A figure and its unit wider than the line stay whole.
             {"en 19,7 s", 4, "en\n19,7 s"},
         }) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.width));
        EXPECT_EQ(esprom::wrap_to_width(c.text, c.width), c.screen);
    }
}
