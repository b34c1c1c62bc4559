// The README's install lines, followed literally as a newcomer follows them: a fresh clone
// of this commit, then each command as the clone's README gives it. They run as root (sudo
// adds nothing there) in a mount namespace where /usr, /etc and /var are overlays and /tmp
// is the test's own, so the package really goes through apt and the install really goes
// into /usr while the machine stays as it was. Each line does what the
// text beside it says: the package build leaves a checked package in build-deb, apt
// installs the tool, its page and the rule and removes them without a trace, the build for
// other distributions makes the tool alone and installs it under /usr, the staging line
// stages the package's files, and a user's install into a prefix of their own is refused
// before anything is copied.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "system_overlay.h"
#include "tempdir.h"
#include "updater_cli.h"

using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::requiredEnv;
using testsupport::runProcess;
using testsupport::shellQuoted;
using testsupport::SystemOverlay;

namespace {

const std::string kRuleName = "70-corvalith-modules.rules";
const std::string kStandardPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The commands of the first indented block after the line that holds `lead`, one a line.
std::vector<std::string> blockAfter(const std::string& readme, const std::string& lead) {
    std::istringstream lines(readme);
    std::vector<std::string> commands;
    bool inSection = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inSection) {
            inSection = line.find(lead) != std::string::npos;
            continue;
        }
        if (line.rfind("    ", 0) == 0) {
            commands.push_back(line.substr(4));
        } else if (!commands.empty()) {
            break;
        }
    }
    return commands;
}

// The first command quoted in the text (`...`) that begins with `start`; a command that
// the text wraps is read as one line.
std::string quotedCommand(const std::string& readme, const std::string& start) {
    const size_t at = readme.find("`" + start);
    if (at == std::string::npos) return "";
    const size_t end = readme.find('`', at + 1);
    std::string command = readme.substr(at + 1, end - at - 1);
    std::replace(command.begin(), command.end(), '\n', ' ');
    return command;
}

// A directory under the build tree, where the shared compiler cache (whose base directory
// covers the work tree) serves the clone's builds as it serves every other; readable by
// every user, since one line runs as a user who is not root.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = requiredEnv("BUILD_DIR") + "/readme-install-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        chmod(pattern.c_str(), 0755);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// The section names of an ELF file, as readelf lists them.
std::string sectionTable(const std::string& path) {
    return runProcess({"/usr/bin/readelf", "-S", "--wide", path}, 30s).out;
}

// Stripped as the Debian package's tool is: no symbol table, no debug information, no
// compiler version notes.
void expectStrippedAsDebianStrips(const std::string& tool) {
    const std::string sections = sectionTable(tool);
    ASSERT_NE(sections.find(" .text "), std::string::npos) << tool << "\n" << sections;
    for (const char* kept : {" .symtab ", " .debug_info ", " .comment "})
        EXPECT_EQ(sections.find(kept), std::string::npos) << tool << " keeps" << kept;
}

// The regular files of a package with their permissions ("rwxr-xr-x"), by absolute path.
std::map<std::string, std::string> packageFiles(const std::string& package) {
    std::map<std::string, std::string> files;
    std::istringstream listing(runProcess({"/usr/bin/dpkg-deb", "-c", package}, 60s).out);
    for (std::string line; std::getline(listing, line);) {
        if (line.empty() || line[0] != '-') continue;
        files[line.substr(line.find(" ./") + 2)] = line.substr(1, 9);
    }
    return files;
}

// The regular files under `root` with their permissions, by path below `root`.
std::map<std::string, std::string> stagedFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        stat(entry.path().c_str(), &info);
        std::string permissions = "rwxrwxrwx";
        for (int bit = 0; bit < 9; ++bit)
            if (!(info.st_mode & (0400 >> bit))) permissions[bit] = '-';
        files["/" + entry.path().lexically_relative(root).string()] = permissions;
    }
    return files;
}

class ReadmeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the README's install lines need root (sudo)";
        source_ = requiredEnv("SOURCE_DIR");
        clone_ = scratch_.path() + "/src";
        for (const std::string& step : {"git clone -q --no-checkout '" + source_ + "' '" + clone_ + "'",
                                        "git -C '" + clone_ + "' fetch -q '" + source_ + "' HEAD",
                                        "git -C '" + clone_ + "' checkout -q --detach FETCH_HEAD"}) {
            const ProcessResult cloned = runProcess({"/bin/sh", "-c", step}, 120s);
            ASSERT_EQ(cloned.exitCode, 0) << step << "\n" << cloned.err;
        }
        readme_ = readWholeFile(clone_ + "/README.md");
        // A user's sudo, for a user who is root already.
        const std::string shims = scratch_.path() + "/shims";
        std::filesystem::create_directories(shims);
        testsupport::writeWholeFile(shims + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
        chmod((shims + "/sudo").c_str(), 0755);
        env_ = {"PATH=" + shims + ":" + kStandardPath, "HOME=" + std::string(getenv("HOME") ? getenv("HOME") : "/root"),
                "USER=root", "LOGNAME=root", std::string("JOBS=") + (getenv("JOBS") ? getenv("JOBS") : "4")};
        if (access("/usr/bin/ccache", X_OK) == 0) {
            env_.insert(env_.end(), {"CMAKE_C_COMPILER_LAUNCHER=ccache", "CMAKE_CXX_COMPILER_LAUNCHER=ccache"});
            for (char** entry = environ; *entry; ++entry)
                if (std::string(*entry).rfind("CCACHE_", 0) == 0) env_.push_back(*entry);
        }
        // The rule goes where udev reads rules; the test follows it there only inside the overlays.
        std::error_code unresolved;
        ruleDir_ = std::filesystem::canonical(requiredEnv("UDEV_RULES_DIR"), unresolved).string();
        ASSERT_TRUE(ruleDir_.rfind("/usr/", 0) == 0 || ruleDir_.rfind("/etc/", 0) == 0)
            << "the rule's directory " << requiredEnv("UDEV_RULES_DIR") << " lies outside the overlays";
        overlay_ = std::make_unique<SystemOverlay>(scratch_.path() + "/overlay");
    }

    // Runs a README line in the clone, as the README gives it; a failure names it.
    ProcessResult follow(const std::string& command, std::chrono::milliseconds limit = 2min,
                         const std::string& input = "") {
        const ProcessResult ran = overlay_->run(clone_, command, limit, env_, input);
        EXPECT_NE(ran.exitCode, 125) << "the overlays could not be mounted\n" << ran.err;
        EXPECT_FALSE(ran.timedOut) << command;
        return ran;
    }

    // The tool's help, run by its path inside the overlays.
    void expectHelpFrom(const std::string& tool) {
        const ProcessResult help = follow(tool + " -i /tmp/store -u " + testsupport::kUnreachableServer + " -h");
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out, testsupport::cli_text::kVersion + testsupport::cli_text::kNotice);
        EXPECT_EQ(help.err, testsupport::cli_text::kHelpUsage);
    }

    std::string usrPath(const std::string& path) const { return overlay_->upper("usr") + path.substr(4); }

    ScratchDir scratch_;
    std::string source_, readme_, clone_, ruleDir_;
    std::vector<std::string> env_;
    std::unique_ptr<SystemOverlay> overlay_;
};

TEST_F(ReadmeInstall, EveryInstallLineFromACleanCloneDoesWhatTheReadmeSays) {
    const std::vector<std::string> debian = blockAfter(readme_, "On Debian and its derivatives");
    ASSERT_EQ(debian.size(), 2u) << "the README's Debian block changed shape";
    ASSERT_EQ(debian[0], "bash scripts/package-deb.sh");
    ASSERT_EQ(debian[1].rfind("sudo apt install ./build-deb/", 0), 0u) << debian[1];
    const std::string remove = quotedCommand(readme_, "sudo apt remove");
    const std::vector<std::string> other = blockAfter(readme_, "On other distributions");
    ASSERT_EQ(other.size(), 3u) << "the README's other-distributions block changed shape";
    ASSERT_EQ(other.back().rfind("sudo cmake --install ", 0), 0u) << other.back();
    const std::string stage = quotedCommand(readme_, "DESTDIR=/tmp/stage ");
    const std::string asUser = quotedCommand(readme_, "cmake --install build-release --prefix \"$HOME");
    ASSERT_FALSE(remove.empty() || stage.empty() || asUser.empty()) << "a quoted install line left the README";

    // "makes a Release build of the tool in build-deb, packages it ... and checks it":
    // the path it prints last is the package.
    const ProcessResult built = follow(debian[0], 20min);
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    const std::string printed = built.out.substr(built.out.rfind('\n', built.out.size() - 2) + 1);
    const std::string package = printed.substr(0, printed.find('\n'));
    ASSERT_EQ(package.rfind(clone_ + "/build-deb/corvalith-updater_", 0), 0u) << built.out;

    // "holds the stripped updater in /usr/bin, its manual page (man updater) and the udev
    // rule in /usr/lib/udev/rules.d", and apt remove takes all of it away again.
    const ProcessResult installed = follow(debian[1]);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    const std::vector<std::string> fromPackage = overlay_->filesWritten();
    for (const std::string& path :
         std::vector<std::string>{"/usr/bin/updater", "/usr/share/man/man1/updater.1.gz", ruleDir_ + "/" + kRuleName})
        EXPECT_NE(std::find(fromPackage.begin(), fromPackage.end(), path), fromPackage.end()) << path;
    expectStrippedAsDebianStrips(usrPath("/usr/bin/updater"));
    expectHelpFrom("updater");
    const ProcessResult page = follow("man -w updater");
    EXPECT_EQ(page.out, "/usr/share/man/man1/updater.1.gz\n") << page.err;
    const ProcessResult removed = follow(remove, 2min, "y\n");
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_EQ(overlay_->filesWritten(), std::vector<std::string>{}) << "left behind in /usr or /etc";
    EXPECT_NE(follow("dpkg -s corvalith-updater").exitCode, 0) << "still installed";

    // "This puts updater in /usr/bin and its manual page in /usr/share/man/man1", and the
    // rule where udev reads it; nothing else is written.
    overlay_->reset();
    for (const std::string& command : other) {
        const ProcessResult ran = follow(command, 20min);
        ASSERT_EQ(ran.exitCode, 0) << command << "\n" << ran.out << ran.err;
        EXPECT_EQ(ran.err.find("CMake Warning"), std::string::npos) << command << "\n" << ran.err;
    }
    std::vector<std::string> expected{"/usr/bin/updater", "/usr/share/man/man1/updater.1.gz",
                                      ruleDir_ + "/" + kRuleName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(overlay_->filesWritten(), expected);
    ASSERT_TRUE(isExecutableFile(usrPath("/usr/bin/updater")));
    expectHelpFrom("/usr/bin/updater");
    // The build made the tool alone: no simulator (which needs umockdev), no test program.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(clone_ + "/build-release", ignored)) {
        if (!entry.is_regular_file() || !isExecutableFile(entry.path().string())) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name != "modsim" && name != "usbbed" && name.find("_test") == std::string::npos) << entry.path();
    }

    // "stages ... the files of the Debian package with their modes but its copyright and
    // changelog: the tool stripped as there, its page and the rule".
    const ProcessResult staged = follow(stage);
    ASSERT_EQ(staged.exitCode, 0) << staged.out << staged.err;
    std::map<std::string, std::string> packaged = packageFiles(package);
    ASSERT_FALSE(packaged.empty()) << package;
    for (auto it = packaged.begin(); it != packaged.end();)
        it = it->first.rfind("/usr/share/doc/corvalith-updater/", 0) == 0 ? packaged.erase(it) : std::next(it);
    const std::string stageRoot = overlay_->tmp() + "/stage";
    EXPECT_EQ(stagedFiles(stageRoot), packaged);
    expectStrippedAsDebianStrips(stageRoot + "/usr/bin/updater");

    // "An install by a user who may not write the rule's directory ... stops before it
    // copies anything and says so."
    const std::string home = scratch_.path() + "/home";
    std::filesystem::create_directories(home);
    chmod(home.c_str(), 0777);
    const ProcessResult refused =
        follow("HOME=" + shellQuoted(home) + " setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c " +
               shellQuoted(asUser));
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Nothing was installed"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(home + "/x")) << "the install copied something into " << home << "/x";
}

}  // namespace
