#!/usr/bin/env node
// The name contract between the two sides: the names in the native command table (as
// `merxel --list-commands` prints them) and the keys of the page's typed command map
// (`CommandMap` in src/api/types.ts, read with the TypeScript compiler); likewise the native
// event catalogue (`merxel --list-events`) and the page's `EventMap`, whose per-account events
// are keyed by a pattern such as `mx-frame-${number}`; and the kinds of health change the native
// side reports (`merxel --list-health-kinds`) and the page's `HealthKind` union, which the page
// turns into marks and texts; and the native side's closed list of error codes (`merxel
// --list-error-codes`) and the page's `ErrorCode` union, which views decide on. Prints the names
// only one side has and exits 1 when there are any, or when the README's count of the commands
// serve mode serves is not the table's.
//
// Usage: node scripts/command-contract.mjs PATH/TO/merxel
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const TYPES = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'api', 'types.ts');
const README = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'README.md');

function fail(message) {
  console.error(`command contract: ${message}`);
  process.exit(2);
}

/** The names the executable prints for `option`, one a line. */
function nativeNames(bin, option) {
  let out;
  try {
    out = execFileSync(bin, [option], { encoding: 'utf8', timeout: 30_000 });
  } catch (err) {
    fail(`${bin} ${option} failed: ${err.message}`);
  }
  const names = out.split('\n').filter((line) => line !== '');
  if (names.length === 0) fail(`${bin} ${option} printed no name`);
  return names;
}

/**
 * The keys of the interface or object type alias `map` in src/api/types.ts: plain names, and
 * the pattern of an index signature keyed by a template literal (`mx-frame-${number}`).
 */
function pageNames(source, map) {
  let members = null;
  for (const statement of source.statements) {
    if (ts.isInterfaceDeclaration(statement) && statement.name.text === map) {
      members = statement.members;
    } else if (
      ts.isTypeAliasDeclaration(statement) &&
      statement.name.text === map &&
      ts.isTypeLiteralNode(statement.type)
    ) {
      members = statement.type.members;
    }
  }
  if (!members) fail(`no ${map} interface in ${TYPES}`);
  return members.map((member) => {
    const keyType = ts.isIndexSignatureDeclaration(member) ? member.parameters[0]?.type : undefined;
    if (keyType && ts.isTemplateLiteralTypeNode(keyType)) return keyType.getText(source).slice(1, -1);
    const name = member.name;
    if (!name || !(ts.isIdentifier(name) || ts.isStringLiteral(name))) {
      fail(`${map} has a member without a plain name: ${member.getText(source)}`);
    }
    return name.text;
  });
}

/** The string literals of the union type alias `name` in src/api/types.ts. */
function pageUnion(source, name) {
  for (const statement of source.statements) {
    if (!ts.isTypeAliasDeclaration(statement) || statement.name.text !== name) continue;
    const members = ts.isUnionTypeNode(statement.type) ? statement.type.types : [statement.type];
    return members.map((member) => {
      if (!ts.isLiteralTypeNode(member) || !ts.isStringLiteral(member.literal)) {
        fail(`${name} has a member that is not a string literal: ${member.getText(source)}`);
      }
      return member.literal.text;
    });
  }
  fail(`no ${name} type in ${TYPES}`);
}

/** Prints what only one side names; true when both name the same. */
function compare(what, nativeList, pageList, map) {
  const native = new Set(nativeList);
  const page = new Set(pageList);
  const nativeOnly = [...native].filter((name) => !page.has(name)).sort();
  const pageOnly = [...page].filter((name) => !native.has(name)).sort();
  if (nativeOnly.length === 0 && pageOnly.length === 0) {
    console.log(`command contract: the ${native.size} ${what} match on both sides`);
    return true;
  }
  if (nativeOnly.length > 0) {
    console.log(`command contract: ${what} native but not in the page's ${map}: ${nativeOnly.join(', ')}`);
  }
  if (pageOnly.length > 0) {
    console.log(`command contract: ${what} in the page's ${map} but not native: ${pageOnly.join(', ')}`);
  }
  return false;
}

/** Whether the README states the number of commands the native table holds. */
function readmeCount(count) {
  const stated = /serves\s+the\s+page\s+and\s+its\s+(\d+)\s+commands/.exec(readFileSync(README, 'utf8'));
  if (!stated) fail(`${README} no longer says how many commands serve mode serves`);
  if (Number(stated[1]) === count) return true;
  console.log(`command contract: the README says ${stated[1]} commands, the native table has ${count}`);
  return false;
}

const bin = process.argv[2];
if (!bin) fail('usage: node scripts/command-contract.mjs PATH/TO/merxel');

const source = ts.createSourceFile(TYPES, readFileSync(TYPES, 'utf8'), ts.ScriptTarget.Latest, true);
const nativeCommands = nativeNames(bin, '--list-commands');
const commands = compare('commands', nativeCommands, pageNames(source, 'CommandMap'), 'CommandMap');
const events = compare('events', nativeNames(bin, '--list-events'), pageNames(source, 'EventMap'), 'EventMap');
const kinds = compare(
  'health kinds',
  nativeNames(bin, '--list-health-kinds'),
  pageUnion(source, 'HealthKind'),
  'HealthKind',
);

const codes = compare(
  'error codes',
  nativeNames(bin, '--list-error-codes'),
  pageUnion(source, 'ErrorCode'),
  'ErrorCode',
);

const readme = readmeCount(nativeCommands.length);
process.exit(commands && events && kinds && codes && readme ? 0 : 1);
