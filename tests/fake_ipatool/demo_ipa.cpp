// Writes the demo's sample package, an app the simulated iPhone accepts: demo_ipa <file.ipa>
#include "ipa_builder.h"

#include <QFile>
#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: demo_ipa <file.ipa>\n", stderr);
        return 2;
    }
    const auto entries = fake_ipa::app_entries(u"Sample"_s, u"com.halcyrix.demo.sample"_s,
                                               u"Пример Halcyrix"_s, u"1.0"_s);
    if (!fake_ipa::write_zip(QFile::decodeName(argv[1]), entries)) {
        std::fprintf(stderr, "demo_ipa: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
