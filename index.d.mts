// Type declarations of `import ... from 'vorlix'`: the same as for require('vorlix').
import * as vorlix from './index.js';

export * from './index.js';
export default vorlix;
