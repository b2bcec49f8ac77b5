// The C example of README.md: the file tests/tools/readme_example.c must stand in README.md word
// for word, and the program built from it runs a real dump with progress polling to success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_process.h"
#include "test_server.h"

namespace {

// A file that cannot be opened reads as an empty string, not an error, so callers must check for
// that themselves.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ReadmeExample, IsTheReadmeTextAndDumpsWithProgress) {
    const std::string example = read_file(RELSNAP_SOURCE_DIR "/tests/tools/readme_example.c");
    ASSERT_FALSE(example.empty());
    // The fences are part of the searched text, so the file must fill a whole code block and end
    // with a newline.
    EXPECT_NE(read_file(RELSNAP_SOURCE_DIR "/README.md").find("```c\n" + example + "```\n"),
              std::string::npos)
        << "README.md no longer carries tests/tools/readme_example.c";

    const std::string db = "relsnap_cli_readme";
    test_create_database(db);
    // Totals run from 0.25 to 125.00, which two decimals hold exactly.
    ASSERT_EQ(test_psql(db, "CREATE TABLE orders (id serial PRIMARY KEY, total numeric(8,2));"
                            "INSERT INTO orders (total) SELECT g / 4.0 FROM generate_series(1, 500) g;"),
              0);
    // mkdtemp writes the final name over the X's, hence a writable array.
    char dir[] = "/tmp/relsnap_cli_readme_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/shop.sql";
    auto r = cli_test::run(RELSNAP_BINARY_DIR "/readme_example",
                           {test_config_super(db, "\"out_path\":" + json_str(out))});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The comma after 500 keeps a count such as 5000 from matching.
    EXPECT_NE(r.out.find("{\"ok\":true,\"out_path\":" + json_str(out) + ",\"tables\":1,\"rows\":500,"),
              std::string::npos)
        << r.out;
    EXPECT_NE(read_file(out).find("INSERT INTO \"orders\""), std::string::npos);
    // The checks since the run are EXPECTs, which continue after a failure, so this cleanup is
    // still reached.
    test_drop_database(db);
    std::filesystem::remove_all(dir);
}
