#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace palomir {

// text without the spaces and tabs around it.
std::string TrimBlanks(std::string s);

// The lines of a text a person edits (a map, a table of animals): an editor's byte-order mark
// is no part of the first, and each line ends at its "\n" or "\r\n". Line k is at index k - 1.
std::vector<std::string_view> EditedLines(std::string_view text);

// A BIDS label: the letters and digits (ASCII) of text, in order; everything else dropped.
std::string BidsLabel(std::string_view text);

// Who and when a study is, from its subject file (ParaVision's SUBJECT_* parameters).
struct StudyLabels {
  bool subjectFile = false;  // the study folder has one
  std::string subject;       // sub- label: SUBJECT_id, else the study folder's name
  std::string session;       // ses- label: SUBJECT_study_name, else the date; "" for none
  std::string sex;           // participants.tsv: "M", "F", "O", or "" when not recorded
  std::string weight;        // kg, as written; "" when not recorded
  std::string date;          // SUBJECT_date as written; "" when not recorded
};

// The labels of the study folder: with a subject file, sub- from SUBJECT_id and ses- from
// SUBJECT_study_name (else SUBJECT_date, as yyyymmddThhmmss), each reduced to letters and
// digits; without one, sub- from the folder's name and no session. A subject file that does
// not read throws (InputError, or FileError when it cannot be read at all).
StudyLabels ReadStudyLabels(const std::string& studyFolder);

// A ParaVision date ("2021-09-08T10:09:28,879+0300" or "10:09:28  8 Sep 2021") as BIDS
// acq_time, "2021-09-08T10:09:28" (the scanner's local time); "" when it is neither form.
std::string BidsAcqTime(std::string_view date);

// participants.tsv's sex from SUBJECT_sex or VisuSubjectSex ("MALE" -> "M"); "" for unknown.
std::string BidsSex(std::string_view value);

}  // namespace palomir
