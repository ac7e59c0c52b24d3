/*
 * Turns what a study's subject file and folder name say into the labels and table values of a BIDS
 * dataset. ReadStudyLabels drives most of it: it reads text parameters through TextOrEmpty,
 * reduces names with BidsLabel and dates with BidsAcqTime, and falls back on the folder's name
 * where a label comes out empty. A sex, date or weight that is not understood becomes an empty
 * string, not an error. EditedLines stands apart and splits hand-edited text.
 */
#include "bids/bids_labels.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "bruker/jcamp.h"
#include "common/numbers.h"
#include "common/paths.h"

namespace palomir {

namespace {

bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  // A range past the end is false, not an error, so BidsAcqTime can probe text of any length.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

std::string TextOrEmpty(const JcampFile& file, const char* key) {
  if (auto t = file.Text(key)) return TrimBlanks(*t);
  return "";
}

}  // namespace

std::string BidsLabel(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Both forms are checked field by field and give 19 characters, so fractions of a second and a
// zone offset are cut off.
std::string BidsAcqTime(std::string_view d) {
  while (!d.empty() && (d.front() == ' ' || d.front() == '<')) d.remove_prefix(1);
  // ISO form: 2021-09-08T10:09:28...
  if (Digits(d, 0, 4) && d.size() >= 19 && d[4] == '-' && Digits(d, 5, 2) && d[7] == '-' &&
      Digits(d, 8, 2) && d[10] == 'T' && Digits(d, 11, 2) && d[13] == ':' && Digits(d, 14, 2) &&
      d[16] == ':' && Digits(d, 17, 2))
    return std::string(d.substr(0, 19));
  // Older form: hh:mm:ss  D Mon YYYY
  if (Digits(d, 0, 2) && d.size() >= 8 && d[2] == ':' && Digits(d, 3, 2) && d[5] == ':' &&
      Digits(d, 6, 2)) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t at = 8;
    while (at < d.size() && d[at] == ' ') ++at;
    std::size_t dayEnd = at;
    while (dayEnd < d.size() && std::isdigit(static_cast<unsigned char>(d[dayEnd]))) ++dayEnd;
    // At least nine characters must follow the day, as in " Sep 2021": for "10:09:28  8 Sep 2021"
    // at is 10, dayEnd is 11, and 11 + 9 is the full length of 20. The limit of two digits also
    // keeps std::stoi from overflowing.
    if (dayEnd == at || dayEnd - at > 2 || dayEnd + 9 > d.size() || d[dayEnd] != ' ') return "";
    const int day = std::stoi(std::string(d.substr(at, dayEnd - at)));
    const std::string_view mon = d.substr(dayEnd + 1, 3);
    int month = 0;
    for (int m = 0; m < 12; ++m)
      if (mon == kMonths[m]) month = m + 1;
    if (month == 0 || d[dayEnd + 4] != ' ' || !Digits(d, dayEnd + 5, 4) || day < 1 || day > 31)
      return "";
    char out[32];
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%s", std::string(d.substr(dayEnd + 5, 4)).c_str(),
                  month, day, std::string(d.substr(0, 8)).c_str());
    return out;
  }
  return "";
}

std::vector<std::string_view> EditedLines(std::string_view text) {
  // Editors on Windows may start a UTF-8 file with a byte-order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines;
  // The bound is <=, so text that ends in a newline gives a last empty line, and empty text gives
  // one empty line. The views point into text, which must outlive them.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::string BidsSex(std::string_view value) {
  std::string v;
  for (char c : value) v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (v == "MALE" || v == "M") return "M";
  if (v == "FEMALE" || v == "F") return "F";
  if (v == "OTHER" || v == "O") return "O";
  return "";
}

StudyLabels ReadStudyLabels(const std::string& studyFolder) {
  std::string folder = studyFolder;
  while (folder.size() > 1 && IsPathSeparator(folder.back())) folder.pop_back();
  StudyLabels labels;
  const std::string subjectPath = folder + PathSeparator() + "subject";
  if (!FileExists(subjectPath)) {
    labels.subject = BidsLabel(FileNamePart(folder));
    return labels;
  }
  labels.subjectFile = true;
  const JcampFile subject = JcampFile::Read(subjectPath, "subject");
  labels.subject = BidsLabel(TextOrEmpty(subject, "SUBJECT_id"));
  if (labels.subject.empty()) labels.subject = BidsLabel(FileNamePart(folder));
  labels.session = BidsLabel(TextOrEmpty(subject, "SUBJECT_study_name"));
  labels.date = TextOrEmpty(subject, "SUBJECT_date");
  if (labels.session.empty()) {
    const std::string when = BidsAcqTime(labels.date);
    // Only the punctuation goes: "2021-09-08T10:09:28" becomes "20210908T100928". A date of
    // neither form leaves the label empty for the next fallback.
    labels.session = BidsLabel(when);
  }
  if (labels.session.empty()) labels.session = BidsLabel(FileNamePart(folder));
  labels.sex = BidsSex(TextOrEmpty(subject, "SUBJECT_sex"));
  // A weight counts only as a single positive number; a list, zero or a negative value leaves it
  // empty.
  if (const auto w = subject.Numbers("SUBJECT_weight"); w && w->size() == 1 && (*w)[0] > 0)
    labels.weight = FormatGeneral((*w)[0]);
  return labels;
}

std::string TrimBlanks(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  // Without this test a string of blanks alone would hand npos to substr, which throws.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace palomir
