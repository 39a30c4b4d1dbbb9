/*
 * Percent-encodes outside values for URL building through Boost.URL's encode, with two different
 * sets of kept characters.
 */
#include "infra/text/url_text.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace vq_infra::text {

// Keeps letters, digits and "-._~".
std::string percent_encode_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string form_encode(std::string_view text) {
  // Unlike percent_encode_component, '~' is encoded here, and a literal '+' becomes %2B, so it
  // cannot be read back as a space.
  static constexpr auto kKept = boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) +
                                boost::urls::grammar::lut_chars("-._*");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, kKept, options);
}

}  // namespace vq_infra::text
