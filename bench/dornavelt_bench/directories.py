"""The directories the service serves in a run, the small one of the examples and generated
large ones, and the terms searched in them."""

import json

from . import ROOT

# The small directory the rate scenarios use, and the terms that select from it.
SMALL_DIRECTORY = ROOT / "examples" / "users.json"
TEN_MATCHES_TERM = "^[b-d]"
CHUNKED_TERM = "."  # every entry: a reply beyond the service's reply buffer, so chunked

FIRST_NAMES = (
    "ada amir beatriz bruno carmen chen dario dmitri elena emeka farah felix greta hiro ines ivan jonas "
    "julia kai kofi lars lena mara mateo nadia nils olga omar priya quinn rafael rosa sami sara tariq "
    "tess uma uri vera viktor wanda wei xena yara yusuf zara zeno abel bianca cyrus delia edgar fiona "
    "gideon hana igor jade kenji livia marco nora oscar petra ravi selma teo ulla vito wren yasmin zoltan "
    "agnes boris clara dante esme frida gustav hedda ilse jorge kira leon mila noah odile pavel rhea "
    "soren tova ugo vesna aurel bodil cosmo dagny emil flora hugo iris"
).split()
LAST_NAMES = (
    "abara bergstrom castillo dubois eriksen fontaine garcia haddad ivanova jensen kowalski lindqvist "
    "moreau nakamura okafor petrov quintero rossi schmidt tanaka"
).split()
PASSWORD_WORDS = "frost cedar pebble falcon meadow glacier kestrel willow orchid harbor grove birch".split()
assert len(FIRST_NAMES) == 100 and len(set(FIRST_NAMES)) == 100


# The kinds of generated directory: names of 10 to 20 bytes, all ASCII or one in twenty with a
# first name outside ASCII (U+00E9, Greek, Cyrillic, Han); and names of exactly 51 bytes, the
# same names with a mail domain after them.
KINDS = ("ascii", "mixed", "long", "long-mixed")
NON_ASCII_FIRST_NAMES = ("\u00e9lodie", "\u03b1\u03bb\u03ad\u03be\u03b7\u03c2", "\u0434\u043c\u0438\u0442\u0440\u0438\u0439", "\u738b\u82b3", "j\u00fcrgen")
LONG_NAME_BYTES = 51
# No run of 16 letters: the hard terms match none of the long names.
MAIL_DOMAIN = "@mail.research-department.example-university.org"


def kinds(text):
    """--kinds: a comma-separated list of the kinds of generated directory."""
    names = text.split(",")
    unknown = [name for name in names if name not in KINDS]
    if "" in names or unknown:
        raise ValueError(f"'{text}' is not a comma-separated list of {', '.join(KINDS)}")
    return names


def directory_entry(i, kind="ascii"):
    """The name and plain password of entry i of a generated directory of that kind. Names are
    distinct: entry i's first name, last name and block of 2,000 tell it apart, and a first name
    outside ASCII stands only for entries i % 20 == 10, each of those first names for one i % 100."""
    first = FIRST_NAMES[i % 100]
    if kind.endswith("mixed") and i % 20 == 10:
        first = NON_ASCII_FIRST_NAMES[(i % 100) // 20]
    name = f"{first}.{LAST_NAMES[(i // 100) % len(LAST_NAMES)]}{i // 2000}"
    if kind.startswith("long"):
        # Cut in the domain, which no name holds: the names stay distinct.
        name = (name + MAIL_DOMAIN).encode()[:LONG_NAME_BYTES].decode()
    password = f"{PASSWORD_WORDS[i % 12].capitalize()}-{PASSWORD_WORDS[(i // 12) % 12]}{i % 90 + 10}"
    return name, password


def write_directory(path, count, kind="ascii"):
    """A deterministic directory of `count` users of that kind; gives a term that matches 1 % of
    them and the token of the first (found at once)."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    state, first_token = 12345, None
    with open(path, "w", encoding="utf-8") as f:
        f.write("[\n")
        for i in range(count):
            token = ""
            for _ in range(10):
                state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
                token += alphabet[(state >> 33) % len(alphabet)]
            name, password = directory_entry(i, kind)
            first_token = first_token or token
            entry = json.dumps({"username": name, "password": password, "token": token}, ensure_ascii=False)
            f.write(entry + (",\n" if i + 1 < count else "\n"))
        f.write("]\n")
    return f"^{FIRST_NAMES[0]}\\.", first_token


def one_percent_matches(count):
    """How many of `count` generated users the 1 % term matches: users 0, 100, 200 and so on,
    count / 100 rounded up."""
    return (count + 99) // 100


# The terms of the large-directory parts: the plain ones, and the hard ones, each measured
# against the plain `^zzzz` on the same directory.
PLAIN_TERM = "^zzzz"
NONE_TERM = "zzzz"
EVERYONE_TERM = "."
# Unanchored terms with a literal that every match holds, matching none of the names (the
# second in either case), and one whose literal is a single letter, matching 1 %.
LITERAL_TERMS = ["smith", "(?i)smith", "a.*z"]
HARD_TERMS = [
    r"\pL{16}",
    r"\pL{20}",
    r"\pL{30}",
    r"\pL{50}",
    r"\pL{20}|q$",
    r"(a|aa)*b",
    r"(?i)\w{30}",
    r"((a{10}){10}){10}",  # nested counts whose product is the limit
    r"(?:[a-z.]{10}){100}",
    r"(((((((((\w{2}){2}){2}){2}){2}){2}){2}){2}){2})",
    r"[\pL\pN]{20}",  # large classes
    r"\p{Greek}{10}|[\p{Han}\p{Latin}]{12}",
    r"[^\x{0}-\x{2F}]{40}",
]
