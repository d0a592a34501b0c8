// Typed values for the commands' options: cxxopts hands each option's text
// to one of these conversions, which takes it whole and within its range or
// refuses it, naming the option.
#pragma once

#include <cxxopts.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::command {

// A command line that cannot be taken, said for its user.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a conversion wanted, when the text is not it ("a whole number from 1
// to 10"); CheckedValue adds the option and the text.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The conversions: each answers what TEXT says, or throws BadValue.
std::uint64_t whole_number(std::string_view text, std::uint64_t least, std::uint64_t most);
// N[,N...]
std::vector<std::uint64_t> whole_numbers(std::string_view text, std::uint64_t least, std::uint64_t most);
// Positive and finite; a fraction or an exponent is fine.
double seconds(std::string_view text);
// Bytes, or with K, M or G (1024-based); at least 1.
std::uint64_t size_in_bytes(std::string_view text);
// SERVICE=WORD: a service's name or number, and a 32-bit word written in
// decimal (signed or not) or in hexadecimal.
std::pair<int, std::uint32_t> service_answer(std::string_view text);

// A value of the parser that hands its text to LAND, which converts it and
// stores it where the option lands, or throws BadValue.  A flag takes no
// value.
class CheckedValue : public cxxopts::Value {
 public:
  using Land = std::function<void(std::string_view text)>;
  enum class Kind { value, flag };

  CheckedValue(std::string option, Kind kind, Land land);

  std::shared_ptr<cxxopts::Value> clone() const override;
  void parse(const std::string &text) const override;
  void parse() const override {}
  bool has_default() const override { return false; }
  bool is_container() const override { return false; }
  bool has_implicit() const override { return kind_ == Kind::flag; }
  std::string get_default_value() const override { return ""; }
  std::string get_implicit_value() const override { return kind_ == Kind::flag ? "true" : ""; }
  std::shared_ptr<cxxopts::Value> default_value(const std::string &) override { return shared_from_this(); }
  std::shared_ptr<cxxopts::Value> implicit_value(const std::string &) override { return shared_from_this(); }
  std::shared_ptr<cxxopts::Value> no_implicit_value() override { return shared_from_this(); }
  bool is_boolean() const override { return kind_ == Kind::flag; }

 private:
  std::string option_;
  Kind kind_;
  Land land_;
};

}  // namespace vorlan::command
