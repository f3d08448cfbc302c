#!/usr/bin/env python3
"""Checks JSON answers of the apps' API against the API's OpenAPI description.

validate.py ANSWERS OPENAPI_DIR: ANSWERS is a JSON list of {"method", "body"}; each body is checked
against the schema of the method's 200 answer, bundled here from the description's files (their
references resolved). Exit code 1 with the failures listed when one does not match.
"""
import json
import os
import sys

import jsonschema


def bundle(path, stack=()):
    """The JSON of `path` with every relative "$ref" replaced by what it names."""
    path = os.path.normpath(path)
    if path in stack:
        return {}  # a schema that contains itself: checked to that depth
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    return resolve(document, os.path.dirname(path), stack + (path,))


def resolve(node, base, stack):
    if isinstance(node, dict):
        if "$ref" in node and isinstance(node["$ref"], str):
            return bundle(os.path.join(base, node["$ref"]), stack)
        return {key: resolve(value, base, stack) for key, value in node.items()}
    if isinstance(node, list):
        return [resolve(value, base, stack) for value in node]
    return node


def answer_schema(openapi, method):
    endpoint = os.path.join(openapi, "endpoints", method + ".json")
    with open(endpoint, encoding="utf-8") as f:
        description = json.load(f)
    answer = resolve(description["get"]["responses"]["200"], os.path.dirname(endpoint), (os.path.normpath(endpoint),))
    return answer["content"]["application/json"]["schema"]


def main():
    answers_path, openapi = sys.argv[1], sys.argv[2]
    with open(answers_path, encoding="utf-8") as f:
        answers = json.load(f)
    schemas = {}
    failures = []
    for answer in answers:
        method = answer["method"]
        if method not in schemas:
            schemas[method] = answer_schema(openapi, method)
        body = json.loads(answer["body"])
        errors = sorted(jsonschema.Draft7Validator(schemas[method]).iter_errors(body), key=str)
        if errors:
            failures.append("%s: %s\n  %s" % (method, errors[0].message, answer["body"][:400]))
    for failure in failures:
        print(failure)
    print("%d answers checked, %d do not match" % (len(answers), len(failures)))
    return 1 if failures or not answers else 0


if __name__ == "__main__":
    sys.exit(main())
