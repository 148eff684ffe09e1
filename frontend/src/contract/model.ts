// The contract check's answer as the contract view reads it.

export interface ContractFinding {
  rule: string;
  severity: string;
  message: string;
  path: string | null;
}

export interface ContractReport {
  contract_path: string | null;
  enforcement: string;
  findings: ContractFinding[];
}

export const CONTRACT_FILE = '.orlix/project.yaml';
const MALFORMED = 'contract_check 返回的结果格式无效';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const textOrNull = (v: unknown): v is string | null => v === null || typeof v === 'string';

/** Checks the shape of `contract_check`'s answer. */
export function readContractReport(value: unknown): ContractReport {
  if (!isObject(value) || !textOrNull(value.contract_path) || typeof value.enforcement !== 'string' || !Array.isArray(value.findings)) {
    throw new Error(MALFORMED);
  }
  const findings = value.findings.map((f: unknown): ContractFinding => {
    if (!isObject(f) || typeof f.rule !== 'string' || typeof f.severity !== 'string' || typeof f.message !== 'string') throw new Error(MALFORMED);
    const path = f.path === undefined ? null : f.path;
    if (!textOrNull(path)) throw new Error(MALFORMED);
    return { rule: f.rule, severity: f.severity, message: f.message, path };
  });
  return { contract_path: value.contract_path, enforcement: value.enforcement, findings };
}

/** error "阻断", warning "警告", anything else "提示". */
export function severityWord(severity: string): string {
  if (severity === 'error') return '阻断';
  if (severity === 'warning') return '警告';
  return '提示';
}

export function severityCounts(report: ContractReport): { errors: number; warnings: number } {
  let errors = 0;
  let warnings = 0;
  for (const f of report.findings) {
    if (f.severity === 'error') errors += 1;
    else if (f.severity === 'warning') warnings += 1;
  }
  return { errors, warnings };
}
