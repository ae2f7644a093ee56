#pragma once
// The version-check rules of `hotstart serve --rules` as an nginx map, so
// that nginx answers POST /check_version itself at the edge of a large
// deployment, with no service of its own (deploy/nginx/hotstart-version-check.conf
// includes the map; docs/deploy.md).
//
//   std::string map = RenderNginxMap(AnswerRules::Parse(text), defaultAnswer);   // throws ServeError (Usage)
//
// The map reads the request's form body as the player sends it
// ("pfid=..&chid=..&version=..&resversion=..&gameVersion=..", each value
// percent-encoded with upper-case hex digits, letters, digits and "-._~"
// kept) from $request_body and sets $hotstart_answer: one regular expression per
// rule, in the rules' order, so the first rule that holds gives the answer,
// as in `hotstart serve`. A "resversion" comparison becomes the decimal
// numbers it admits. The answers are those `hotstart serve` gives; a rule
// with "version" and no "url" in its answer or the default needs the base
// in the default answer ("url"), since nginx has no address of its own to
// give.
//
// Refused (ServeError, Usage): a "$" in an answer (nginx would read it as a
// variable) and a negative "resversion" bound.

#include <string>

#include "tools/serve_rules.h"

namespace hotstart::tool {

// The regular expression (PCRE) for the decimal numbers, without leading
// zeros, that `compare` with `bound` admits; bound 0 or more.
std::string NumberPattern(AnswerRules::Compare compare, std::int64_t bound);

std::string RenderNginxMap(const AnswerRules& rules, const std::string& defaultAnswer);

}  // namespace hotstart::tool
