// SPDX-License-Identifier: MIT
// The programs as users get them, installed with cmake --install.
#include "harness.h"

namespace
{

using Installation = Loopback;

// Installs the greeting component into a fresh prefix, runs the demo exchange against the
// installed programs, then renders each installed manual page and checks it.
TEST_F(Installation, InstalledProgramsAndManualPagesWork)
{
    // cmake --install writes install_manifest.txt into the build directory, so it needs write
    // access there.
    if (access(BUILD_DIR, W_OK) != 0)
        SKIP_OR_FAIL("cannot write the install manifest into " BUILD_DIR);
    if (access(MAN_PATH, X_OK) != 0)
        SKIP_OR_FAIL("man is not installed");
    TempDir prefix;
    // One component only, so that the install_manifest.txt of a user's own install is kept.
    Child install(CMAKE_PATH, {.args = {"--install", BUILD_DIR, "--component", "greeting",
                                        "--prefix", prefix.path}});
    install.finish();
    ASSERT_EQ(install.code(), 0) << install.how();
    expect_demo_exchange(prefix.path + "/bin");

    for (std::string page : {"client", "greeting-peer"}) {
        SCOPED_TRACE(page);
        // A fixed locale and width and an empty MANROFFSEQ keep the rendering alike on each
        // machine; with --warnings, any roff warning reaches stderr and fails the check below.
        Child man("/usr/bin/env",
                  {.args = {"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80", MAN_PATH, "--warnings",
                            "-E", "UTF-8", "-l", prefix.path + "/share/man/man1/" + page + ".1"}});
        man.finish();
        EXPECT_EQ(man.stderr_text, "");
        EXPECT_EQ(man.code(), 0);
        EXPECT_NE(man.stdout_text.find("greeting " VERSION), std::string::npos);
        // The client page must have EXAMPLES where greeting-peer's has OPTIONS; each heading must
        // stand on a line of its own.
        for (std::string section : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
                                    page == "client" ? "EXAMPLES" : "OPTIONS", "SEE ALSO"})
            EXPECT_NE(man.stdout_text.find("\n" + section + "\n"), std::string::npos) << section;
    }
}

} // namespace
