import { describe, expect, it } from 'vitest';
import { isComposing, isSubmitEnter } from '../ui/ime';
import { clampToViewport, isWebAddress, linkMenuPosition } from './placement';
import { RESTING, canvasPixels, distanceToBox, glowStrength, pointerMoved, stepMotion } from './ribbon-core';
import { htmlLanguage, languageAttributes, scriptLanguage } from './text-lang';
import { dayLabel, fullTime, momentLabel, relativeTime, shortId, tail } from './time';

// The tests run in Asia/Shanghai (UTC+8).
const NOW = Date.UTC(2026, 7, 31, 4, 0, 0); // 2026-08-31 12:00 local
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

describe('relative time', () => {
  it.each([
    [59 * SECOND, '刚刚'],
    [60 * SECOND, '1 分钟前'],
    [59 * MINUTE + 59 * SECOND, '59 分钟前'],
    [61 * MINUTE, '1 小时前'],
    [23 * HOUR + 59 * MINUTE, '23 小时前'],
    [24 * HOUR, '昨天'],
    [47 * HOUR, '昨天'],
    [48 * HOUR, '2 天前'],
    [29 * DAY + 23 * HOUR, '29 天前'],
    [30 * DAY, '8月1日'],
    [-5 * MINUTE, '刚刚'],
  ])('%i ms ago reads %s', (ago, text) => {
    expect(relativeTime(NOW - ago, NOW)).toBe(text);
  });

  it('gives the empty text for an invalid time', () => {
    expect(relativeTime(Number.NaN, NOW)).toBe('');
    expect(relativeTime(8.64e15 + 1, NOW)).toBe('');
  });
});

describe('dates and moments', () => {
  it('writes a full time with a 24-hour clock', () => {
    expect(fullTime(Date.UTC(2026, 7, 31, 13, 5, 9))).toBe('2026/8/31 21:05:09');
    expect(fullTime(Number.NaN)).toBe('');
  });

  it('writes a day with its weekday and gives an invalid day back', () => {
    expect(dayLabel('2026-08-31')).toBe('8月31日周一');
    expect(dayLabel('2025-02-30')).toBe('2025-02-30');
    expect(dayLabel('tomorrow')).toBe('tomorrow');
  });

  it('writes a moment from milliseconds or a date text and gives an invalid one back', () => {
    expect(momentLabel(Date.UTC(2026, 7, 31, 1, 7))).toBe('8月31日 09:07');
    expect(momentLabel('2026-08-31T23:30:00+08:00')).toBe('8月31日 23:30');
    expect(momentLabel('soon')).toBe('soon');
  });

  it('shortens IDs and texts', () => {
    expect(shortId('a1b2c3d4')).toBe('a1b2c3');
    expect(shortId(null)).toBe('no-id');
    expect(shortId('')).toBe('no-id');
    expect(tail('0123456789abcdef')).toBe('89abcdef');
    expect(tail('12345678')).toBe('12345678');
  });
});

describe('menu placement', () => {
  const viewport = { width: 1180, height: 780 };
  const link = (top: number, left = 100) => ({ left, top, right: left + 80, bottom: top + 18 });

  it('opens 6 px below a link with room, above one near the bottom edge', () => {
    expect(linkMenuPosition(link(200), viewport)).toEqual({ left: 100, top: 224 });
    // a link 100 px above the bottom edge
    expect(linkMenuPosition({ left: 100, top: 662, right: 180, bottom: 680 }, viewport)).toEqual({ left: 100, top: 560 });
  });

  it('keeps the menu 8 px from the top and within the window width', () => {
    const short = { width: 400, height: 100 };
    expect(linkMenuPosition({ left: 390, top: 20, right: 399, bottom: 38 }, short)).toEqual({ left: 196, top: 8 });
    expect(linkMenuPosition({ left: -30, top: 0, right: 0, bottom: 10 }, viewport).left).toBe(8);
  });

  it('keeps a menu opened at a point inside the viewport', () => {
    expect(clampToViewport({ x: 1150, y: 760 }, { width: 200, height: 120 }, viewport)).toEqual({ left: 972, top: 652 });
    expect(clampToViewport({ x: -4, y: 3 }, { width: 200, height: 120 }, viewport)).toEqual({ left: 8, top: 8 });
  });

  it.each([
    ['https://example.com', true],
    ['HTTP://EXAMPLE.COM', true],
    ['mailto:me@example.com', false],
    ['./notes.md', false],
    ['javascript:alert(1)', false],
    [null, false],
  ])('%j is a web address: %s', (href, expected) => {
    expect(isWebAddress(href)).toBe(expected);
  });
});

describe('ribbon motion', () => {
  const box = { left: 100, top: 100, right: 500, bottom: 300, width: 400, height: 200 };

  it('bends towards a pointer within 160 px and straightens farther away', () => {
    const near = pointerMoved(RESTING, 300, 250, box);
    expect(near.target).toEqual({ x: 0.5, y: 0.25 });
    expect(near.targetBend).toBe(1);
    const edge = pointerMoved(RESTING, 100 + 400 + 160, 200, box);
    expect(edge.targetBend).toBe(1);
    const away = pointerMoved(near, 100 + 400 + 161, 200, box);
    expect(away).toEqual({ ...near, targetBend: 0 });
    expect(distanceToBox(0, 0, box)).toBeCloseTo(Math.hypot(100, 100));
  });

  it('jumps to the first target, then eases 16 % a frame until settled', () => {
    let motion = pointerMoved(RESTING, 300, 250, box);
    let step = stepMotion(motion);
    expect(step.motion.pointer).toEqual({ x: 0.5, y: 0.25 });
    expect(step.motion.bend).toBeCloseTo(0.16);
    expect(step.more).toBe(true);
    motion = pointerMoved(step.motion, 500, 250, box);
    step = stepMotion(motion);
    expect(step.motion.pointer!.x).toBeCloseTo(0.5 + 0.5 * 0.16);
    let frames = 1;
    while (step.more && frames < 1000) {
      step = stepMotion(step.motion);
      frames += 1;
    }
    expect(step.more).toBe(false);
    expect(Math.abs(step.motion.bend - 1)).toBeLessThanOrEqual(0.004);
    expect(frames).toBeLessThan(60);
  });

  it('asks for no frame at rest', () => {
    expect(stepMotion(RESTING).more).toBe(false);
  });

  it('sizes the canvas by the pixel ratio, at most 2 and at least 1 pixel', () => {
    expect(canvasPixels(300, 72, 3)).toEqual({ width: 600, height: 144 });
    expect(canvasPixels(0, 0, 1)).toEqual({ width: 1, height: 1 });
  });

  it('glows under a dark scheme unless told otherwise', () => {
    expect(glowStrength(undefined, true)).toBe(1);
    expect(glowStrength(undefined, false)).toBe(0);
    expect(glowStrength(0.4, true)).toBe(0.4);
  });
});

describe('Enter while an input method composes', () => {
  it.each([
    [{ key: 'Enter' }, true],
    [{ key: 'Enter', isComposing: true }, false],
    [{ key: 'Enter', nativeEvent: { isComposing: true } }, false],
    [{ key: 'Enter', keyCode: 229 }, false],
    [{ key: 'Process' }, false],
    [{ key: 'a' }, false],
  ])('%j submits: %s', (event, expected) => {
    expect(isSubmitEnter(event)).toBe(expected);
  });

  it('leaves Shift+Enter for a line break when asked', () => {
    expect(isSubmitEnter({ key: 'Enter', shiftKey: true }, { allowShiftNewline: true })).toBe(false);
    expect(isComposing({ key: 'Enter' })).toBe(false);
  });
});

describe('language of a saved text', () => {
  it.each([
    ['“We received an inquiry,” said a spokesperson.', 'en', true],
    ['稍后阅读清单之所以常常变成“永远不读”，是因为保存时没有理由。', 'zh-CN', false],
    // A Chinese sentence with English words in it is still Chinese.
    ['用 React 和 TypeScript 写前端，用 WebKitGTK 显示。', 'zh-CN', false],
    // An English sentence quoting one Chinese word is English.
    ['The word 书 means book, and it is often used in titles of stores.', 'en', true],
    ['これは日本語の文章です。', 'ja', false],
    ['한국어 문장입니다.', 'ko', false],
  ])('%s is %s', (text, lang, latin) => {
    expect(scriptLanguage(text)).toEqual({ lang, latin });
  });

  it('has no language for text without letters', () => {
    expect(scriptLanguage('2026-12-18 · 42 %')).toBeNull();
    expect(languageAttributes(null)).toEqual({});
  });

  it('takes the lang the HTML kept before the script of its text', () => {
    expect(htmlLanguage('<div lang="fr"><p>Texte</p></div>', '中文正文')).toEqual({ lang: 'fr', latin: true });
    expect(htmlLanguage("<section lang='zh-Hant'><p>x</p></section>", 'English words only')).toEqual({ lang: 'zh-Hant', latin: false });
    // A broken value or none at all: the script decides.
    expect(htmlLanguage('<p lang="">Plain English text</p>', 'Plain English text')).toEqual({ lang: 'en', latin: true });
    expect(htmlLanguage('<p data-lang="fr">正文</p>', '正文')).toEqual({ lang: 'zh-CN', latin: false });
    expect(languageAttributes({ lang: 'en', latin: true })).toEqual({ lang: 'en', 'data-script': 'latin' });
  });
});
