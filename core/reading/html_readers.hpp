// Small readers that take one value out of raw page HTML or script text with a
// regular expression: an attribute, a data- attribute, a string variable of an
// inline script, the public-account name, the page's preview image. They never
// fail; the names given are put into the patterns unchanged (callers pass plain
// identifiers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::reading {

// The value of the first `{name}="..."`, entities decoded; an empty value
// gives an empty text.
std::optional<std::string> attribute_value(std::string_view text, std::string_view name);

// The value of the first `data-{name}="..."`, entities decoded; nothing when it
// is blank, otherwise returned untrimmed.
std::optional<std::string> data_attribute(std::string_view text, std::string_view name);

// The quoted value of the first `var {name} = '...';` (either quote, neither
// inside), entities decoded; nothing when blank.
std::optional<std::string> js_string_var(std::string_view text, std::string_view name);

// The account name of a public-account page: the `nickname` variable, else the
// argument of `var nickname = htmlDecode("...")`, decoded and collapsed.
std::optional<std::string> wechat_nickname(std::string_view html);

// The content of the first og:image or twitter:image meta tag (a tag naming
// the key before its content wins over one written the other way round).
std::optional<std::string> meta_image(std::string_view html);

}  // namespace vorn::reading
