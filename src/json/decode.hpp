// Typed decoding of parsed JSON values: scalars, lists, optionals and records given as a table of
// fields. Failures are the reader's fixed texts without a position: "invalid type: {found}, expected
// {wanted}", "invalid value: ...", "invalid length {n}, expected ...", "missing field `{}`", ...
#pragma once
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace json {

// Where a value came from decides how an over-long record array is described: a phone message
// ("invalid length 3, expected 2 elements in sequence") or a command argument ("invalid length 3,
// expected fewer elements in array").
enum class Source : std::uint8_t { message, argument };

// Failure builders.
Error invalid_type(Value found, std::string_view wanted);
Error invalid_value(Value found, std::string_view wanted);
Error invalid_length(std::size_t n, std::string_view wanted);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`"
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// Scalars. Wanted texts: "a string", "a boolean", "i32", "u32", "i64", "u64", "u16", "f64".
// Integers refuse fractions and exponents (2.0 included); "f64" takes any number.
Result<std::string> read_string(Value v);
Result<bool> read_bool(Value v);
Result<std::int32_t> read_i32(Value v);
Result<std::uint32_t> read_u32(Value v);
Result<std::uint16_t> read_u16(Value v);
Result<std::int64_t> read_i64(Value v);
Result<std::uint64_t> read_u64(Value v);
Result<double> read_f64(Value v);
// An array of strings ("a sequence" when not an array).
Result<std::vector<std::string>> read_string_list(Value v);

// null reads as none; anything else through `read`.
template <class T, class F>
Result<std::optional<T>> read_optional(Value v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return r.error();
  return std::optional<T>(std::move(*r));
}

// Every element through `read`; the first failure fails the list.
template <class T, class F>
Result<std::vector<T>> read_list(Value v, F&& read) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  std::optional<Error> failed;
  v.for_each_item([&](Value item) {
    auto r = read(item);
    if (!r) {
      failed = r.error();
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  if (failed) return *failed;
  return out;
}

// ---- records ----

// How a field behaves when missing: `required` fails when absent; `optional` may be absent from an
// object but takes its place in the array form (null there); `trailing` may also be cut off the
// end of the array form.
enum class Need : std::uint8_t { required, optional, trailing };

// How an absent optional member is written: left out, or as null.
enum class Absent : std::uint8_t { omitted, null };

// How a member of T is read and written: what `&json::member<&T::m>` points to. `write` is none for
// a member whose type has no JSON form here.
template <class T>
struct Access {
  Result<void> (*read)(Value v, T& out, Source src);
  void (*write)(Writer& w, std::string_view name, const T& in);
};

template <class T>
struct Field {
  using Read = Result<void> (*)(Value v, T& out, Source src);
  using Write = void (*)(Writer& w, std::string_view name, const T& in);

  constexpr Field() = default;
  // A field read by a function of its own: it has no writer.
  constexpr Field(std::string_view n, Need d, Read r) : name(n), need(d), read(r) {}
  constexpr Field(std::string_view n, Need d, const Access<T>* m) : name(n), need(d), read(m->read), write(m->write) {}

  std::string_view name;
  Need need = Need::required;
  // Reads the value into its member of the record.
  Read read = nullptr;
  // Writes the member under `name`, or nothing when it is an absent optional one.
  Write write = nullptr;
};

// A record: "struct ButtonDef" names it in failures ("invalid length 4, expected struct ButtonDef
// with 13 elements"). Read from an object (keys exact, unknown keys skipped, repeats refused) or
// from an array of the fields in order.
template <class T, std::size_t N>
struct Shape {
  std::string_view expecting;
  std::array<Field<T>, N> fields;
};

namespace detail {
Error too_few(std::size_t got, std::string_view expecting, std::size_t fields);
Error too_many(std::size_t got, std::size_t fields, Source src);
}  // namespace detail

// Reads the record's fields into `out` (which holds the defaults of fields not given).
template <class T, std::size_t N>
Result<void> read_fields(Value v, const Shape<T, N>& shape, T& out, Source src) {
  static_assert(N <= 64);
  std::optional<Error> failed;
  if (v.is_object()) {
    std::uint64_t seen = 0;
    v.for_each_member([&](std::string_view key, Value value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i].name != key) continue;
        if (seen & (std::uint64_t{1} << i)) {
          failed = duplicate_field(key);
          return false;
        }
        seen |= std::uint64_t{1} << i;
        if (auto r = shape.fields[i].read(value, out, src); !r) {
          failed = r.error();
          return false;
        }
        return true;
      }
      return true;
    });
    if (failed) return *failed;
    for (std::size_t i = 0; i < N; ++i)
      if (shape.fields[i].need == Need::required && !(seen & (std::uint64_t{1} << i)))
        return missing_field(shape.fields[i].name);
    return {};
  }
  if (v.is_array()) {
    std::size_t got = v.size(), i = 0;
    v.for_each_item([&](Value item) {
      if (i == N) return false;
      if (auto r = shape.fields[i].read(item, out, src); !r) {
        failed = r.error();
        return false;
      }
      ++i;
      return true;
    });
    if (failed) return *failed;
    for (std::size_t k = got; k < N; ++k)
      if (shape.fields[k].need != Need::trailing) return detail::too_few(got, shape.expecting, N);
    if (got > N) return detail::too_many(got, N, src);
    return {};
  }
  return invalid_type(v, shape.expecting);
}

template <class T, std::size_t N>
Result<T> read_record(Value v, const Shape<T, N>& shape, Source src) {
  T out{};
  if (auto r = read_fields(v, shape, out, src); !r) return r.error();
  return out;
}

namespace detail {
template <class V>
struct Reader;
template <>
struct Reader<std::string> {
  static Result<std::string> read(Value v, Source) { return read_string(v); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(Value v, Source) { return read_bool(v); }
};
template <>
struct Reader<std::int32_t> {
  static Result<std::int32_t> read(Value v, Source) { return read_i32(v); }
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(Value v, Source) { return read_u32(v); }
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(Value v, Source) { return read_i64(v); }
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(Value v, Source) { return read_u64(v); }
};
template <>
struct Reader<double> {
  static Result<double> read(Value v, Source) { return read_f64(v); }
};
template <class V>
struct Reader<std::optional<V>> {
  static Result<std::optional<V>> read(Value v, Source src) {
    return read_optional<V>(v, [src](Value x) { return Reader<V>::read(x, src); });
  }
};
template <class V>
struct Reader<std::vector<V>> {
  static Result<std::vector<V>> read(Value v, Source src) {
    return read_list<V>(v, [src](Value x) { return Reader<V>::read(x, src); });
  }
};
template <class C, class V>
V member_type(V C::*);
template <class C, class V>
C member_class(V C::*);

// The writing side of Reader: a record type R joins in by specialising Emit<R> with
// `static void write(Writer&, const R&)`.
template <class V>
struct Emit {};

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};

template <class V>
concept scalar_form = requires(Writer& w, const V& v) {
  w.value(v);
};
template <class V>
concept record_form = requires(Writer& w, const V& v) {
  Emit<V>::write(w, v);
};

template <class V>
constexpr bool writable() {
  if constexpr (is_optional<V>::value || is_vector<V>::value)
    return writable<typename V::value_type>();
  else
    return scalar_form<V> || record_form<V>;
}

template <class V>
void write_value(Writer& w, const V& v) {
  if constexpr (is_vector<V>::value) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  } else if constexpr (scalar_form<V>) {
    w.value(v);
  } else {
    Emit<V>::write(w, v);
  }
}

template <auto M, class T>
Result<void> read_member(Value v, T& out, Source src) {
  using V = decltype(member_type(M));
  auto r = Reader<V>::read(v, src);
  if (!r) return r.error();
  out.*M = std::move(*r);
  return {};
}

template <auto M, Absent A, class T>
void write_member(Writer& w, std::string_view name, const T& in) {
  const auto& v = in.*M;
  if constexpr (is_optional<std::remove_cvref_t<decltype(v)>>::value) {
    if (v)
      write_value(w.key(name), *v);
    else if constexpr (A == Absent::null)
      w.key(name).null();
  } else {
    write_value(w.key(name), v);
  }
}

template <auto M, Absent A>
constexpr auto member_writer() {
  using T = decltype(member_class(M));
  using Write = typename Field<T>::Write;
  if constexpr (writable<decltype(member_type(M))>())
    return Write{&write_member<M, A, T>};
  else
    return Write{nullptr};
}
}  // namespace detail

// The reader and writer of a member, chosen by the member's type, for Shape tables:
//   {"label", Need::required, &json::member<&Row::label>}
// A record type R joins in by specialising json::detail::Reader<R> (and Emit<R> to be written; see
// link/records.hpp). An absent optional member is left out when written, or written as null with
// json::member<&Row::m, Absent::null>.
template <auto M, Absent A = Absent::omitted>
inline constexpr Access<decltype(detail::member_class(M))> member{
    &detail::read_member<M, decltype(detail::member_class(M))>, detail::member_writer<M, A>()};

namespace detail {
template <const auto& shape, std::size_t I, class T>
void write_field(Writer& w, const T& in) {
  constexpr auto field = shape.fields[I];
  // Not a static_assert: under the sanitizers g++ does not fold a function pointer's test for null.
  assert(field.write != nullptr && "a member of this record has no JSON form");
  field.write(w, field.name, in);
}
}  // namespace detail

// Every member of the record in table order, as one object. The table is a template argument so
// each member's writer is a direct call.
template <const auto& shape, class T>
void write_record(Writer& w, const T& in) {
  w.begin_object();
  [&]<std::size_t... I>(std::index_sequence<I...>) { (detail::write_field<shape, I>(w, in), ...); }
  (std::make_index_sequence<shape.fields.size()>{});
  w.end_object();
}

}  // namespace json
