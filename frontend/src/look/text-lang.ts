// The language a saved text is set in, decided when it is shown (nothing is
// stored): the page's own `lang` when its HTML kept one, else the script most
// of its letters are written in. The page itself is Chinese; an English
// article marked as such takes its quotation marks, dashes and ellipses from
// a Latin face instead of the full-width forms of the CJK fonts.

/** What the text is marked with: a language tag and whether it is written in Latin letters. */
export interface TextLanguage {
  lang: string;
  latin: boolean;
}

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
const KANA = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;
const HANGUL = /\p{Script=Hangul}/u;
const LATIN = /\p{Script=Latin}/gu;
const CJK_LANG = /^(zh|ja|ko|yue|cmn|wuu|hak|nan)(-|$)/i;
// The first lang attribute of the markup (on its outermost element that has one).
const LANG_ATTRIBUTE = /<[a-z][^>]*?\slang\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+))/i;
const TAG = /^[a-z]{2,3}(-[a-z0-9]{1,8})*$/i;

/**
 * The language of plain text by its script: Chinese, Japanese or Korean when
 * CJK characters carry the text (a CJK character says about as much as a
 * Latin word of four letters), English when Latin letters do; null when it
 * has neither (the page's language then holds).
 */
export function scriptLanguage(text: string): TextLanguage | null {
  const cjk = text.match(CJK)?.length ?? 0;
  const latin = text.match(LATIN)?.length ?? 0;
  if (cjk === 0 && latin === 0) return null;
  if (cjk * 4 >= latin) {
    if (KANA.test(text)) return { lang: 'ja', latin: false };
    if (HANGUL.test(text) && !/\p{Script=Han}/u.test(text)) return { lang: 'ko', latin: false };
    return { lang: 'zh-CN', latin: false };
  }
  return { lang: 'en', latin: true };
}

/** The language of an HTML fragment: its own lang attribute, else its script. */
export function htmlLanguage(html: string, text: string): TextLanguage | null {
  const m = LANG_ATTRIBUTE.exec(html);
  const tag = (m?.[1] ?? m?.[2] ?? m?.[3] ?? '').trim();
  if (TAG.test(tag)) return { lang: tag, latin: !CJK_LANG.test(tag) };
  return scriptLanguage(text);
}

/** Attributes for an element holding such a text (none when nothing is known). */
export function languageAttributes(language: TextLanguage | null): { lang?: string; 'data-script'?: string } {
  return language ? { lang: language.lang, 'data-script': language.latin ? 'latin' : 'cjk' } : {};
}
