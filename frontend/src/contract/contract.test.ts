import { describe, expect, it } from 'vitest';
import { readContractReport, severityCounts, severityWord } from './model';

describe('contract report', () => {
  it('names severities and counts blocking and warning findings', () => {
    expect(['error', 'warning', 'info', 'other'].map(severityWord)).toEqual(['阻断', '警告', '提示', '提示']);
    const report = readContractReport({
      contract_path: null,
      enforcement: 'guided',
      findings: [
        { rule: 'OPC002', severity: 'warning', message: 'm', path: 'PLAN.md' },
        { rule: 'OPC005', severity: 'warning', message: 'm', path: null },
        { rule: 'OPC006', severity: 'info', message: 'm' },
      ],
    });
    expect(severityCounts(report)).toEqual({ errors: 0, warnings: 2 });
    expect(report.findings[2]?.path).toBeNull();
  });

  it.each([null, {}, { contract_path: 1, enforcement: 'guided', findings: [] }, { contract_path: null, enforcement: 'guided', findings: [{ rule: 'OPC001' }] }])(
    'refuses a malformed answer %j',
    (value) => {
      expect(() => readContractReport(value)).toThrow('contract_check 返回的结果格式无效');
    },
  );
});
