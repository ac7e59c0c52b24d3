/*
 * Splits parameter text into records in one pass and turns a record's value into numbers or items
 * only when asked for it. Parse keeps each value as joined text, with a leading array shape moved
 * out of it. Numbers, Items and Text find a record by key and run one of two parsers over that
 * text: a flat one for numbers, a recursive one for words, strings and structs. Both expand @N*(v)
 * run lengths and test the expanded size before copying, so a short text cannot claim unbounded
 * memory. Malformed text throws JcampError.
 */
#include "bruker/jcamp.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/numbers.h"

namespace palomir {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "( 3, 9 )" as the whole first line of a value: the shape of an array whose values follow.
// Without the space after "(" and with nothing after it, the same text is a struct value, as
// in "##$VisuCoreSlicePacksDef=(0, 2)".
std::optional<std::vector<std::uint64_t>> ShapeOf(std::string_view firstLine, bool more) {
  const std::string_view s = Trim(firstLine);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  // Only a value with nothing after its first line is ambiguous. Alone, "(0, 2)" stays a value
  // while "( 0, 2 )" is a shape without values; with more text following, both give the shape {0,
  // 2}.
  if (!more && !IsSpace(s[1])) return std::nullopt;
  std::vector<std::uint64_t> shape;
  std::string_view inner = s.substr(1, s.size() - 2);
  while (true) {
    const std::size_t comma = inner.find(',');
    const std::string_view part = Trim(inner.substr(0, comma));
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Each part must be an unsigned integer from end to end. "( -1 )" or "( <a>, 1 )" is therefore
    // no shape, and the text is left whole for the value parsers instead of raising an error here.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    shape.push_back(v);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return shape;
}

// Drops one leading '+' and then requires the conversion to use up the whole token, so "12x" and a
// lone "+" give nullopt and the caller can name the bad token.
std::optional<double> ToNumber(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = FromChars(token.data(), token.data() + token.size(), v);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// Reads the item parser's input one item at a time.
class ItemReader {
 public:
  // Holds a view of text and a reference to what, so both must outlive the reader.
  ItemReader(std::string_view text, std::size_t maxCount, const std::string& what)
      : s_(text), max_(maxCount), what_(what) {}

  std::vector<JcampItem> All() {
    std::vector<JcampItem> out;
    while (SkipSpace(), pos_ < s_.size()) Append(out, 0);
    return out;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const { throw JcampError(what_ + ": " + why); }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // The limit covers items at every depth, a struct as well as its non-empty fields: "(1, 2)"
  // counts as 3.
  void Count(std::size_t n) {
    count_ += n;
    if (count_ > max_) Fail("more than " + IntToStr(static_cast<std::int64_t>(max_)) + " values");
  }

  // The text a run length copies: the item count alone does not bound memory, since each copy
  // of a long <string> is a string of its own.
  static std::uint64_t TextBytes(const std::vector<JcampItem>& items) {
    std::uint64_t n = 0;
    for (const JcampItem& item : items) n += item.text.size() + 1 + TextBytes(item.fields);
    return n;
  }

  // One item, or the expansion of a run length, appended to out.
  void Append(std::vector<JcampItem>& out, int depth) {
    // Struct fields and run lengths both recurse through Append, so this bounds the stack that
    // nested input can use, here and in TextBytes.
    if (depth > 8) Fail("structs nested too deeply");
    const char c = s_[pos_];
    if (c == '@') {
      ++pos_;
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), n);
      pos_ = static_cast<std::size_t>(end - s_.data());
      if (ec != std::errc() || pos_ + 1 >= s_.size() || s_[pos_] != '*' || s_[pos_ + 1] != '(')
        Fail("malformed run length '@N*(value)'");
      pos_ += 2;
      std::vector<JcampItem> group;
      while (SkipSpace(), pos_ < s_.size() && s_[pos_] != ')') Append(group, depth + 1);
      if (pos_ >= s_.size()) Fail("run length without ')'");
      ++pos_;
      if (group.empty()) Fail("empty run length");
      // The group's items were counted while it was parsed. For "@3*(0 1)" the count goes up by 2,
      // back by 2, then up by 3 * 2 = 6, which is what lands in out. Fields inside the group's
      // structs stay counted once.
      count_ -= group.size();  // counted again as copies
      // Testing n on its own first keeps the product from overflowing. Count(max_ + 1) is certain
      // to exceed the limit, so it serves here only to throw the usual message.
      if (n > max_ || n * group.size() > max_) Count(max_ + 1);
      Count(static_cast<std::size_t>(n) * group.size());
      // Added up before the copies are made. 50000 copies of a 1000-character string pass a limit
      // of 65536 items, yet come to 50000 * 1001 bytes, about 47 MiB, and are refused here.
      expanded_ += n * TextBytes(group);
      if (expanded_ > kMaxExpandedBytes)
        Fail("run lengths expand to more than " + IntToStr(kMaxExpandedBytes >> 20) + " MiB");
      for (std::uint64_t i = 0; i < n; ++i) out.insert(out.end(), group.begin(), group.end());
      return;
    }
    Count(1);
    JcampItem item;
    if (c == '<') {
      const std::size_t close = s_.find('>', pos_ + 1);
      if (close == std::string_view::npos) Fail("string without '>'");
      item.kind = JcampItem::Kind::String;
      item.text = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (c == '(') {
      ++pos_;
      item.kind = JcampItem::Kind::Struct;
      while (true) {
        SkipSpace();
        if (pos_ >= s_.size()) Fail("struct without ')'");
        // A separator where a field should start means the field is empty: "(a,,b)" has three
        // fields, "(1,)" has two and "()" has one.
        if (s_[pos_] == ',' || s_[pos_] == ')') {
          item.fields.push_back({});  // an empty field
        } else {
          std::vector<JcampItem> field;
          Append(field, depth + 1);
          // A field is exactly one item, so "@2*(x)" fails here, while "@1*(x)" expands to a
          // single item and passes.
          if (field.size() != 1) Fail("run length inside a struct field");
          item.fields.push_back(std::move(field.front()));
          SkipSpace();
        }
        if (pos_ >= s_.size()) Fail("struct without ')'");
        if (s_[pos_] == ')') {
          ++pos_;
          break;
        }
        if (s_[pos_] != ',') Fail("struct field followed by '" + std::string(1, s_[pos_]) + "'");
        ++pos_;
      }
    } else if (c == ')' || c == ',' || c == '>') {
      // These characters also end the bare-word scan below. If they reached it, it would append an
      // empty item without moving pos_, and All would meet the same character again.
      Fail("unexpected '" + std::string(1, c) + "'");
    } else {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '(' &&
             s_[pos_] != ')' && s_[pos_] != '<' && s_[pos_] != '>')
        ++pos_;
      item.text = std::string(s_.substr(start, pos_ - start));
    }
    out.push_back(std::move(item));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t max_;
  std::size_t count_ = 0;
  std::uint64_t expanded_ = 0;  // bytes of text that run lengths added
  const std::string& what_;
  static constexpr std::int64_t kMaxExpandedBytes = std::int64_t{16} << 20;
};

}  // namespace

// Unlike the item parser, this one takes no nested run lengths: inside a group, "@3*(0" is just a
// token that is not a number. Blank text gives an empty list.
std::vector<double> ParseJcampNumbers(std::string_view text, std::size_t maxCount,
                                      const std::string& what) {
  std::vector<double> out;
  std::size_t pos = 0;
  auto fail = [&](const std::string& why) { throw JcampError(what + ": " + why); };
  // Stops before ')' but not at '(', so "@3*(0)" yields "@3*(0". An empty token means either the
  // end of the text or a ')' at pos, and callers tell the two apart by pos.
  auto token = [&]() {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ')') ++pos;
    return text.substr(start, pos - start);
  };
  while (true) {
    const std::string_view t = token();
    if (t.empty()) {
      if (pos < text.size()) fail("unexpected ')'");
      break;
    }
    if (t.front() == '@') {
      // @N*(v): N copies of v, the group possibly running past this token.
      const std::size_t star = t.find("*(");
      const auto n =
          star == std::string_view::npos ? std::nullopt : ToNumber(t.substr(1, star - 1));
      // Written as !(*n >= 0) so that a NaN, for which every comparison is false, is refused along
      // with negative counts.
      if (!n || !(*n >= 0) || *n != std::floor(*n))
        fail("malformed run length '" + std::string(t) + "'");
      // Checked before any conversion: a count beyond uint64_t (1e30) has no integer value.
      if (*n > static_cast<double>(maxCount))
        fail("more than " + IntToStr(static_cast<std::int64_t>(maxCount)) + " values");
      // Steps back to just after "*(", so that the group's first value is read like the others.
      // For "@3*(0" that is 5 - 2 - 2 = 1 character, back onto the "0".
      pos -= t.size() - star - 2;
      std::vector<double> group;
      for (std::string_view g = token(); !g.empty(); g = token()) {
        const auto v = ToNumber(g);
        if (!v) fail("'" + std::string(g) + "' is not a number");
        group.push_back(*v);
        if (group.size() > maxCount) fail("run length too long");
      }
      if (pos >= text.size() || group.empty()) fail("malformed run length");
      ++pos;  // ')'
      // Done in double, where a large count times a large group cannot wrap around as an integer
      // product could.
      if (*n * static_cast<double>(group.size()) + static_cast<double>(out.size()) >
          static_cast<double>(maxCount))
        fail("more than " + IntToStr(static_cast<std::int64_t>(maxCount)) + " values");
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(*n); ++i)
        out.insert(out.end(), group.begin(), group.end());
      continue;
    }
    const auto v = ToNumber(t);
    if (!v) fail("'" + std::string(t) + "' is not a number");
    if (out.size() >= maxCount)
      fail("more than " + IntToStr(static_cast<std::int64_t>(maxCount)) + " values");
    out.push_back(*v);
  }
  return out;
}

std::vector<JcampItem> ParseJcampItems(std::string_view text, std::size_t maxCount,
                                       const std::string& what) {
  return ItemReader(text, maxCount, what).All();
}

JcampFile JcampFile::Parse(std::string_view text, const std::string& name) {
  JcampFile file;
  file.name_ = name;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  int line = 1;
  JcampParam* current = nullptr;
  std::size_t firstLineEnd = 0;  // where the record's first line ends in current->text
  bool inString = false;
  int stringLine = 0;
  bool atLineStart = true;
  bool ended = false;
  auto fail = [&](int at, const std::string& why) {
    throw JcampError(name + " line " + IntToStr(at) + ": " + why);
  };
  auto startsWith = [&](std::size_t at, std::string_view what) {
    return text.substr(at, what.size()) == what;
  };
  auto skipToLineEnd = [&]() {
    while (pos < n && text[pos] != '\n' && text[pos] != '\r') ++pos;
  };
  // Closes the current record and splits off its shape. "( 2 )" followed by a line "1 2" was
  // joined as "( 2 ) 1 2", with firstLineEnd 5; it becomes shape {2} and text " 1 2". It does
  // nothing when no record is open.
  auto finish = [&]() {
    if (!current) return;
    // A "##" inside a string does not start a record, so an unclosed string runs on to the end of
    // the text. The message therefore gives the line of its '<', not the line where reading
    // stopped.
    if (inString) fail(stringLine, current->key + ": string without '>'");
    const bool more = !Trim(std::string_view(current->text).substr(firstLineEnd)).empty();
    if (auto shape = ShapeOf(std::string_view(current->text).substr(0, firstLineEnd), more)) {
      current->shape = std::move(*shape);
      current->text.erase(0, firstLineEnd);
    }
    current = nullptr;
  };

  while (pos < n && !ended) {
    const char c = text[pos];
    if (c == 26) break;  // Ctrl-Z ends a text file
    if (atLineStart && !inString) {
      if (startsWith(pos, "##")) {
        finish();
        const std::size_t eol = std::min(text.find_first_of("\r\n", pos), n);
        const std::size_t eq = text.find('=', pos);
        // The '=' search can run into later lines, so one found beyond this line's end counts as
        // missing.
        if (eq == std::string_view::npos || eq > eol) fail(line, "'##' record without '='");
        JcampParam p;
        p.isParameter = pos + 2 < eq && text[pos + 2] == '$';
        p.key = std::string(
            Trim(text.substr(pos + (p.isParameter ? 3 : 2), eq - pos - (p.isParameter ? 3 : 2))));
        if (p.key.empty()) fail(line, "record without a name");
        p.line = line;
        // Only the label counts as a title: a first record written "##$TITLE=" is refused, and so
        // is a file that opens with "##END=".
        if (file.params_.empty() && (p.isParameter || p.key != "TITLE"))
          fail(line, "the file does not start with a '##TITLE=' line");
        // The record before this one was closed by finish() above, and whatever follows the END
        // label is ignored. "##$END=" is an ordinary parameter.
        if (!p.isParameter && p.key == "END") {
          ended = true;
          break;
        }
        file.params_.push_back(std::move(p));
        // Points into params_, which the next push_back may reallocate. That is harmless only
        // because finish() clears current before another record is added.
        current = &file.params_.back();
        pos = eq + 1;
        atLineStart = false;
        // npos means the first line has not ended yet; the line-end branch, or the code after the
        // loop, replaces it with a real offset.
        firstLineEnd = std::string::npos;
        continue;
      }
      if (startsWith(pos, "$$")) {
        // Stops on the line end without consuming it, so the branch below still counts the line.
        skipToLineEnd();
        atLineStart = false;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      pos += (c == '\r' && pos + 1 < n && text[pos + 1] == '\n') ? 2 : 1;
      if (current) {
        // Taken before the separator is appended, so the first line handed to ShapeOf excludes it.
        if (firstLineEnd == std::string::npos) firstLineEnd = current->text.size();
        if (inString) {
          // A backslash before the line end only continues the string.
          if (!current->text.empty() && current->text.back() == '\\') current->text.pop_back();
          current->text += '\n';
        } else {
          // Keeps values on neighbouring lines apart: "1 2" and "3" join as "1 2 3", not "1 23".
          current->text += ' ';
        }
      }
      ++line;
      atLineStart = true;
      continue;
    }
    atLineStart = false;
    if (!current) {
      // No record is open only before the first one, where blank lines and "$$" lines are allowed
      // but no other text.
      if (!IsSpace(c)) fail(line, "the file does not start with a '##TITLE=' line");
      ++pos;
      continue;
    }
    // Inside a string "$$" is ordinary text, so comments are dropped only outside one.
    if (!inString && c == '$' && startsWith(pos, "$$")) {
      skipToLineEnd();
      continue;
    }
    if (!inString && c == '<') {
      inString = true;
      stringLine = line;
    } else if (inString && c == '>') {
      inString = false;
    }
    current->text += c;
    if (current->text.size() > kMaxValueBytes)
      fail(current->line, current->key + ": value longer than " +
                              IntToStr(static_cast<std::int64_t>(kMaxValueBytes >> 20)) + " MiB");
    ++pos;
  }
  // A text that stops without a line end on the record's first line has not set the offset yet,
  // and finish() needs it.
  if (current && firstLineEnd == std::string::npos) firstLineEnd = current->text.size();
  finish();
  if (file.params_.empty()) fail(line, "the file does not start with a '##TITLE=' line");
  return file;
}

JcampFile JcampFile::Read(const std::string& path, const std::string& name) {
  // The open itself refuses what is not a regular file, and tells the size.
  InFile in(path);
  if (in.Size() > kMaxFileBytes)
    throw JcampError(name + ": larger than " +
                     IntToStr(static_cast<std::int64_t>(kMaxFileBytes >> 20)) + " MiB");
  std::string bytes = in.ReadAll(kMaxFileBytes);
  in.Close();
  // Tested again on the bytes actually read, since the size told at the open need not match them
  // if the file changes meanwhile.
  if (bytes.size() > kMaxFileBytes)
    throw JcampError(name + ": larger than " +
                     IntToStr(static_cast<std::int64_t>(kMaxFileBytes >> 20)) + " MiB");
  // Parse copies names and values into the records, so the result does not depend on bytes, which
  // is destroyed on return.
  return Parse(bytes, name);
}

// With a repeated key the later records cannot be reached this way. The pointer refers into this
// object and must not outlive it.
const JcampParam* JcampFile::Find(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return &p;
  return nullptr;
}

void JcampFile::Fail(const JcampParam& param, const std::string& what) const {
  throw JcampError(name_ + " line " + IntToStr(param.line) + ": " + param.key + ": " + what);
}

// The record's shape is not compared with the number of values; a caller that relies on the shape
// has to check it.
std::optional<std::vector<double>> JcampFile::Numbers(std::string_view key) const {
  const JcampParam* p = Find(key);
  if (!p) return std::nullopt;
  return ParseJcampNumbers(p->text, kMaxNumbers,
                           name_ + " line " + IntToStr(p->line) + ": " + p->key);
}

std::optional<std::vector<JcampItem>> JcampFile::Items(std::string_view key) const {
  const JcampParam* p = Find(key);
  if (!p) return std::nullopt;
  return ParseJcampItems(p->text, kMaxItems, name_ + " line " + IntToStr(p->line) + ": " + p->key);
}

std::optional<std::string> JcampFile::Text(std::string_view key) const {
  const JcampParam* p = Find(key);
  if (!p) return std::nullopt;
  // Find has already succeeded, so Items holds a value here. A shape does not get in the way: "(
  // 64 )" followed by "<abc>" gives "abc", while an empty value or two words fail below.
  const auto items = *Items(key);
  if (items.size() != 1 || items.front().kind == JcampItem::Kind::Struct)
    Fail(*p, "expected one word or string");
  return items.front().text;
}

std::string TextIfReadable(const JcampFile* file, std::string_view key) {
  if (!file) return "";
  try {
    if (auto t = file->Text(key)) return *t;
  } catch (const JcampError&) {
  }
  return "";
}

}  // namespace palomir
