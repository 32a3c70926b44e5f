// The search language: lexer, parser, syntax tree and printer.
//
//   auto p = spl::Parse("error | stats count by host");   // Result<Pipeline>
//   spl::Format(*p);   // "search error | stats count by host"
#pragma once

#include "internal/spl/ast.h"
#include "internal/spl/buckets.h"
#include "internal/spl/commands.h"
#include "internal/spl/lexer.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"
#include "internal/spl/round.h"
#include "internal/spl/sed.h"
#include "internal/spl/span.h"
#include "internal/spl/spath.h"
#include "internal/spl/vocabulary.h"
#include "internal/spl/wildcard.h"
