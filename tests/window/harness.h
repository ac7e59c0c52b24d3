#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "window/main.h"

namespace palomir::test {

// The input line's text at the first start: a Windows folder only on Windows.
#ifdef _WIN32
inline const std::string kDefaultInput = "C:\\reco";
#else
inline const std::string kDefaultInput;
#endif

// A real TForm1 whose modal windows answer from scripts and whose settings live in a temporary
// folder. Everything modal it shows is recorded, in order.
class WindowHarness {
 public:
  WindowHarness() : settingsPath(dir.str("palomir.ini")) {}

  // Creates the window; FormCreate (and so the settings load) runs here.
  TForm1& Open() {
    TForm1::Seams seams;
    seams.settingsPath = settingsPath;
    seams.besideExePath = besideExePath;
    seams.userSettingsPath = userSettingsPath;
    seams.fontFamilies = fontFamilies;
    seams.openChooser = [this](const TFileChooser& c) { return Answer(c, "open", openAnswers); };
    seams.saveChooser = [this](const TFileChooser& c) { return Answer(c, "save", saveAnswers); };
    seams.message = [this](const std::string& text) {
      log.push_back("message: " + text);
      messages.push_back(text);
      if (onMessage) onMessage(text);
    };
    seams.errorBox = [this](const std::string& text) {
      log.push_back("error: " + text);
      errors.push_back(text);
    };
    seams.quit = [this] { ++quits; };
    seams.studyFolderChooser = [this](const std::string& what) {
      log.push_back("folder " + what);
      if (folderAnswers.empty()) return std::optional<std::string>();
      auto answer = folderAnswers.front();
      folderAnswers.pop_front();
      return answer;
    };
    seams.studyMessage = [this](const std::string& text) {
      log.push_back("study message: " + text);
      studyMessages.push_back(text);
    };
    seams.openFolder = [this](const std::string& folder) { openedFolders.push_back(folder); };
    form = std::make_unique<TForm1>(std::move(seams));
    return *form;
  }

  TempDir dir;
  // The one settings file; emptied, the window chooses between the two places that follow.
  std::string settingsPath;
  std::string besideExePath, userSettingsPath;
  QStringList fontFamilies;  // empty: the window's own choice
  // "message: <text>", "error: <text>", "open", "save" in the order shown.
  std::vector<std::string> log;
  std::vector<std::string> messages, errors;
  // One answer per chooser run: a full path, or nullopt for Cancel (also when the queue is empty).
  std::deque<std::optional<std::string>> openAnswers, saveAnswers;
  // The choosers as they stood when run.
  std::vector<TFileChooser> openSeen, saveSeen;
  std::function<void(const std::string&)> onMessage;
  // The study window's folder choosers' answers (nullopt: Cancel), its messages, and the
  // folders its "Open folder" opened.
  std::deque<std::optional<std::string>> folderAnswers;
  std::vector<std::string> studyMessages, openedFolders;
  int quits = 0;
  std::unique_ptr<TForm1> form;

 private:
  std::optional<std::string> Answer(const TFileChooser& chooser, const char* kind,
                                    std::deque<std::optional<std::string>>& answers) {
    log.push_back(kind);
    (chooser.kind == TFileChooser::Kind::Open ? openSeen : saveSeen).push_back(chooser);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Calls back on every pass of the event pump, which a run drives once per slice copied. Each
// call posts the next, so the callback sees the window between slices.
class PumpHook {
 public:
  explicit PumpHook(std::function<void()> callback) : state_(std::make_shared<State>()) {
    state_->callback = std::move(callback);
    Post(state_);
  }
  ~PumpHook() { state_->alive = false; }
  PumpHook(const PumpHook&) = delete;
  PumpHook& operator=(const PumpHook&) = delete;

 private:
  struct State {
    std::function<void()> callback;
    bool alive = true;
  };
  static void Post(const std::shared_ptr<State>& state) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state] {
          if (!state->alive) return;
          state->callback();
          Post(state);
        },
        Qt::QueuedConnection);
  }
  std::shared_ptr<State> state_;
};

}  // namespace palomir::test

// Readable failures for the byte strings the window works with.
namespace QTest {
template <>
inline char* toString(const std::string& s) {
  return toString(QByteArray::fromStdString(s));
}
template <>
inline char* toString(const std::vector<std::string>& v) {
  QByteArray all = "{";
  for (const auto& s : v)
    all += (all.size() > 1 ? ", \"" : "\"") + QByteArray::fromStdString(s) + "\"";
  return qstrdup(all + "}");
}
}  // namespace QTest
