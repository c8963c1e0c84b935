// The file commands with a scripted save dialog: the proposed name, the
// dialog settings, the extension rules and what lands on disk.
#include "commands/file_saving.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/command_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Answers the dialog with a path of the test's choice and records what it
// was asked.
class ScriptedDialog : public SaveDialog {
 public:
  // Gives the same answer on each call until a test sets another. An empty answer stands for a
  // cancelled dialog.
  std::optional<std::string> choose_path(const SaveDialogRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  // Kept apart from choose_path so that a test can tell whether the command asked a second time,
  // and about which path. The default answer is no.
  bool confirm_replace(const std::string& path) override {
    replace_asked.push_back(path);
    return replace;
  }

  std::optional<std::string> answer;
  bool replace = false;
  std::vector<SaveDialogRequest> requests;
  std::vector<std::string> replace_asked;
};

// Binary mode returns the bytes as written, including a byte order mark and CR LF. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SafeFileName, ProposedNames) {
  struct Case {
    const char* suggested;
    const char* extension;
    const char* proposed;
  };
  // A slash, a colon and a backslash each become a hyphen, and a blank name falls back to
  // palvex-export. The extension argument loses blanks and leading dots and is lowercased, but the
  // name's own ending is compared as it stands: "report.CSV" with "csv" becomes "report.CSV.csv",
  // while "report.md" with "MD" stays as it is.
  const Case cases[] = {
      {"  ", "csv", "palvex-export.csv"},
      {"", " .TXT", "palvex-export.txt"},
      {"visits/march:2026\\all", "csv", "visits-march-2026-all.csv"},
      {"report.csv", "csv", "report.csv"},
      {"report.CSV", "csv", "report.CSV.csv"},
      {" report ", "..md", "report.md"},
      {"report.md", "MD", "report.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(safe_file_name(c.suggested, c.extension), c.proposed);
  }
}

TEST(PathWithExtension, AddsTheExtensionOnlyWhereThereIsNone) {
  EXPECT_EQ(path_with_extension("/d/report", "csv"), "/d/report.csv");
  // A lone dot at the end counts as no extension and must not be doubled.
  EXPECT_EQ(path_with_extension("/d/report.", "csv"), "/d/report.csv");
  EXPECT_EQ(path_with_extension("/d/report.txt", "csv"), "/d/report.txt");
  // An ending that is not valid UTF-8 is replaced instead of kept.
  EXPECT_EQ(path_with_extension("/d/report.\xff", "csv"), "/d/report.csv");
  // Only the last part of the path counts: a dot in a folder name is no extension, nor is the
  // leading dot of a hidden file.
  EXPECT_EQ(path_with_extension("/d.x/report", "csv"), "/d.x/report.csv");
  EXPECT_EQ(path_with_extension("/d/.hidden", "csv"), "/d/.hidden.csv");
}

class FileSavingTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so dialog_ is ready although it is declared after
  // desk_. The test keeps its own pointer in order to change the answer between calls.
  FileSavingTest() { desk_.set_save_dialog(dialog_); }

  ordered_json save_csv(const std::string& name, const std::string& contents) {
    return desk_.envelope("save_csv_file", json{{"suggested_name", name}, {"contents", contents}}.dump());
  }
  // The contents are fixed, so a test can tell a written file from one that was there before.
  ordered_json save_text(const std::string& name, const std::string& extension) {
    return desk_.envelope("save_text_file",
                          json{{"suggested_name", name}, {"contents", "# Notes\n"}, {"extension", extension}}.dump());
  }
  std::filesystem::path in_dir(const std::string& name) { return dir_.path() / name; }

  fakes::CommandDesk desk_;
  std::shared_ptr<ScriptedDialog> dialog_ = std::make_shared<ScriptedDialog>();
  testing::TempDir dir_;
};

TEST_F(FileSavingTest, CsvLandsWhereTheDialogSaidWithItsExtension) {
  const std::string contents = "\xEF\xBB\xBFname,visits\r\nAda,3\r\n";
  dialog_->answer = in_dir("march").string();
  ordered_json reply = save_csv("visits:march", contents);
  // Comparing the dumped text fixes the field order and requires the two null fields to be
  // present.
  EXPECT_EQ(reply.dump(), ordered_json({{"ok", true},
                                        {"data", {{"saved", true}, {"path", in_dir("march.csv").string()}}},
                                        {"message", nullptr},
                                        {"detail", nullptr}})
                              .dump());
  EXPECT_EQ(read_file(in_dir("march.csv")), contents);
  ASSERT_EQ(dialog_->requests.size(), 1u);
  EXPECT_EQ(dialog_->requests[0].title, "Export CSV");
  EXPECT_EQ(dialog_->requests[0].filter_name, "CSV");
  EXPECT_EQ(dialog_->requests[0].filter_extension, "csv");
  // The colon is replaced in the proposal only; the file went to the path the dialog returned,
  // with .csv added.
  EXPECT_EQ(dialog_->requests[0].proposed_name, "visits-march.csv");

  // A typed name with another extension keeps it; an existing file the
  // dialog confirmed is replaced.
  dialog_->answer = in_dir("march.txt").string();
  EXPECT_EQ(save_csv("x", "a")["data"]["path"], in_dir("march.txt").string());
  EXPECT_EQ(save_csv("x", "b")["data"]["saved"], true);
  EXPECT_EQ(read_file(in_dir("march.txt")), "b");
  // The path was used just as the dialog returned it, so the command has no reason to ask again,
  // even on the second save over the same file.
  EXPECT_TRUE(dialog_->replace_asked.empty());

  dialog_->answer.reset();
  EXPECT_EQ(save_csv("x", "c")["data"], (ordered_json{{"saved", false}, {"path", nullptr}}));
}

TEST_F(FileSavingTest, TextFileDialogFollowsTheExtension) {
  struct Case {
    const char* extension;
    const char* used;
    const char* filter;
  };
  // An empty extension means md. Known extensions get a readable filter label, and others, such as
  // "Log2", use their lowercased form as the label.
  const Case cases[] = {{" .TXT", "txt", "Text"}, {"", "md", "Markdown"}, {"json", "json", "JSON"},
                        {"yaml", "yaml", "yaml"}, {"Log2", "log2", "log2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    dialog_->requests.clear();
    // The answer has no extension, so the command must add one: "doc-txt" ends up as
    // "doc-txt.txt".
    dialog_->answer = in_dir(std::string("doc-") + c.used).string();
    ordered_json reply = save_text("doc", c.extension);
    ASSERT_EQ(dialog_->requests.size(), 1u);
    EXPECT_EQ(dialog_->requests[0].title, "Save file");
    EXPECT_EQ(dialog_->requests[0].filter_name, c.filter);
    EXPECT_EQ(dialog_->requests[0].filter_extension, c.used);
    EXPECT_EQ(dialog_->requests[0].proposed_name, std::string("doc.") + c.used);
    EXPECT_EQ(reply["data"]["path"], in_dir(std::string("doc-") + c.used + "." + c.used).string());
  }
}

// The page's extension must not move the file or replace one unasked.
TEST_F(FileSavingTest, TextFileExtensionCannotLeaveTheFolderOrReplaceUnasked) {
  // A usable answer is waiting, so only the check of the extension can stop these saves.
  dialog_->answer = in_dir("notes").string();
  for (const char* extension : {"x/../y", "../../etc", "a b", "toolongext", "m.d", "\xc3\xa9", "md\x01"}) {
    SCOPED_TRACE(extension);
    ordered_json reply = save_text("doc", extension);
    EXPECT_EQ(reply["message"], "The file could not be saved.");
  }
  // The refusal comes before the dialog opens, so nobody picks a place for a file that cannot be
  // saved.
  EXPECT_TRUE(dialog_->requests.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // The added extension names a file that exists: asked, and kept when the
  // answer is no.
  { std::ofstream(in_dir("notes.md")) << "keep me"; }
  // The dialog returned "notes", so the user has not agreed to replace "notes.md". A no gives the
  // same reply as a cancelled dialog.
  ordered_json reply = save_text("doc", "md");
  EXPECT_EQ(reply["data"], (ordered_json{{"saved", false}, {"path", nullptr}}));
  EXPECT_EQ(dialog_->replace_asked, (std::vector<std::string>{in_dir("notes.md").string()}));
  EXPECT_EQ(read_file(in_dir("notes.md")), "keep me");
  dialog_->replace = true;
  EXPECT_EQ(save_text("doc", "md")["data"]["saved"], true);
  EXPECT_EQ(read_file(in_dir("notes.md")), "# Notes\n");
}

TEST_F(FileSavingTest, AWriteFailureCarriesTheSystemText) {
  // The missing folder is not created, so opening the file fails and the system's own text ends up
  // in detail.
  dialog_->answer = (dir_.path() / "missing-folder" / "out.csv").string();
  ordered_json reply = save_csv("x", "a");
  EXPECT_EQ(reply["message"], "The file could not be saved.");
  EXPECT_EQ(reply["detail"], "No such file or directory");
}

// These three take neither state nor a session.
TEST(SessionlessCommands, RunWithoutState) {
  auto dialog = std::make_shared<ScriptedDialog>();
  // The state pointer is null and there is no session, so a command that touched either could not
  // give the replies expected below.
  const CommandContext context{nullptr, {}, {}, dialog};
  DispatchOutcome outcome = dispatch_command(context, "open_local_network_settings", CallPayload::from_json_text("{}"));
  EXPECT_EQ(outcome.text,
            R"({"ok":true,"data":"Opened Local Network settings. Allow Palvex System, then return here.",)"
            R"("message":null,"detail":null})");
  outcome = dispatch_command(context, "save_csv_file", CallPayload::from_json_text(R"({"suggested_name":"a"})"));
  // A missing argument rejects the call itself, so the text is a message that names the argument
  // and not an ok/data reply.
  EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Rejected);
  EXPECT_NE(outcome.text.find("contents"), std::string::npos);
  outcome = dispatch_command(context, "save_csv_file",
                             CallPayload::from_json_text(R"({"suggested_name":"a","contents":"b"})"));
  EXPECT_EQ(outcome.text, R"({"ok":true,"data":{"saved":false,"path":null},"message":null,"detail":null})");
  // Without any dialog the command must still answer with an ordinary error reply.
  outcome = dispatch_command({nullptr, {}, {}, nullptr}, "save_text_file",
                             CallPayload::from_json_text(R"({"suggested_name":"a","contents":"b","extension":"md"})"));
  EXPECT_EQ(json::parse(outcome.text)["message"], "The file could not be saved.");
}

}  // namespace
}  // namespace palvex::commands
